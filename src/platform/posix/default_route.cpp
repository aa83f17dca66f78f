/*
 * Parses the text of /proc/net/route into default-route interfaces: each line is split into
 * blank-separated fields and filtered, and the lines that remain are ordered by metric.
 */
#include "platform/posix/default_route.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace corvane::platform {

namespace {

constexpr uint32_t kRouteUp = 0x0001;  // RTF_UP

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Succeeds only when the whole token is a number in base: "0003" in base 16 gives 3, while "3x" or
// an empty token fails.
bool parseNumber(std::string_view text, int base, uint32_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// The name becomes a path component under /sys/class/net, so a name that is empty, "." or "..", or
// that contains "/", would point elsewhere.
bool safeInterfaceName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('*') == std::string_view::npos;
}

struct Route {
  std::string iface;
  uint32_t metric;
};

}  // namespace

std::vector<std::string> DefaultRouteInterfaces(std::string_view procNetRoute) {
  // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT.
  std::vector<Route> routes;
  // Parsing starts after the first newline, and text without one yields no routes.
  size_t pos = procNetRoute.find('\n');  // the header line
  while (pos != std::string_view::npos && pos < procNetRoute.size()) {
    const size_t next = procNetRoute.find('\n', pos + 1);
    const auto line =
        procNetRoute.substr(pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1);
    pos = next;
    const auto f = fields(line);
    uint32_t flags = 0;
    uint32_t metric = 0;
    // Destination and mask must both be zero for a default route; requiring eight fields also
    // keeps the f[7] index in range.
    if (f.size() < 8 || f[1] != "00000000" || f[7] != "00000000") continue;
    if (!parseNumber(f[3], 16, flags) || !parseNumber(f[6], 10, metric)) continue;
    if ((flags & kRouteUp) == 0 || !safeInterfaceName(f[0])) continue;
    routes.push_back(Route{std::string(f[0]), metric});
  }
  // Stable, so equal metrics keep file order: eth0 at 100, wlan0 at 600 and eth1 at 100 give eth0,
  // eth1, wlan0.
  std::stable_sort(routes.begin(), routes.end(), [](const Route& a, const Route& b) { return a.metric < b.metric; });
  std::vector<std::string> out;
  out.reserve(routes.size());
  for (auto& r : routes) out.push_back(std::move(r.iface));
  return out;
}

}  // namespace corvane::platform
