/*
 * Parses the jump proxy's command line into JumpProxyOptions. Each argument must be a known option
 * followed by its value, which a per-option setter stores or rejects. Repeatable options append;
 * the others keep the last value given.
 */
#include "jump_proxy/options.h"

#include <charconv>
#include <functional>
#include <map>

#include "core/format.h"

namespace corvane::devstack {

namespace {

// from_chars rejects empty text and values beyond int64_t. The end check rejects trailing
// characters such as "12x", and the sign check rejects a leading minus, which from_chars accepts.
Result<int64_t> parseCount(std::string_view text) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) {
    return Errorf("not a non-negative integer: {}", text);
  }
  return value;
}

}  // namespace

// Reads number-unit pairs until the text is used up. Example: "1h30m" gives 1·3600, then 30·60,
// for a total of 5400 seconds.
Result<std::chrono::seconds> ParseDuration(std::string_view text) {
  static const std::map<char, int64_t> kUnits = {{'h', 3600}, {'m', 60}, {'s', 1}};
  int64_t total = 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    const std::size_t used = static_cast<std::size_t>(end - rest.data());
    // used == rest.size() means a number with no unit after it, as in "90".
    if (ec != std::errc() || used == rest.size() || n < 0) return Errorf("invalid duration {}", Quote(text));
    const auto unit = kUnits.find(rest[used]);
    if (unit == kUnits.end()) return Errorf("invalid duration {}", Quote(text));
    total += n * unit->second;
    rest.remove_prefix(used + 1);
  }
  // Rejects empty text and sums of zero such as "0s".
  if (total <= 0) return Errorf("invalid duration {}", Quote(text));
  return std::chrono::seconds(total);
}

Result<JumpProxyOptions> ParseJumpProxyOptions(const std::vector<std::string>& args) {
  JumpProxyOptions o;
  using Setter = std::function<Error(const std::string&)>;
  const std::map<std::string, Setter, std::less<>> setters = {
      {"--ca-cert",
       [&](const std::string& v) {
         o.caCertPath = v;
         return Error();
       }},
      {"--ca-key",
       [&](const std::string& v) {
         o.caKeyPath = v;
         return Error();
       }},
      {"--jwt",
       [&](const std::string& v) {
         o.jwts.push_back(v);
         return Error();
       }},
      {"--appliance-key",
       [&](const std::string& v) {
         o.applianceKey = v;
         return Error();
       }},
      {"--deny-session",
       [&](const std::string& v) {
         o.deniedSessions.push_back(v);
         return Error();
       }},
      {"--permanent-tunnels",
       [&](const std::string& v) {
         o.permanentTunnelsPath = v;
         return Error();
       }},
      {"--connect-404s",
       [&](const std::string& v) {
         auto n = parseCount(v);
         if (!n.ok()) return Wrapf(n.error(), "--connect-404s");
         // Capped at one million so the conversion to int cannot overflow.
         o.connect404s = static_cast<int>(std::min<int64_t>(*n, 1000000));
         return Error();
       }},
      {"--cert-validity",
       [&](const std::string& v) {
         auto d = ParseDuration(v);
         if (!d.ok()) return Wrapf(d.error(), "--cert-validity");
         o.certValidity = *d;
         return Error();
       }},
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto setter = setters.find(args[i]);
    if (setter == setters.end()) return Errorf("unknown option {}", args[i]);
    if (i + 1 == args.size()) return Errorf("option {} needs a value", args[i]);
    // ++i consumes the value; an Error that tests true stops parsing and is returned.
    if (Error err = setter->second(args[++i])) return err;
  }
  // Checked after all arguments, so the two may come in any order.
  if (o.caCertPath.empty() || o.caKeyPath.empty()) return Error::New("--ca-cert and --ca-key are required");
  return o;
}

}  // namespace corvane::devstack
