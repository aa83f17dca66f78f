// Fuzz target: the request line the jump proxy sends on the persistent tunnel's web-proxy
// endpoint (in pieces of a size the input chooses). Checks:
// - a request is read only from a line ended by a line feed within the length limit,
//   with exactly two fields: the host as sent, the port as its decimal value;
// - not a byte after the line feed is consumed.

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "byte_stream.h"
#include "fuzz_check.h"
#include "mtls/host_port_relay.h"

namespace {

using namespace corvane;
using fuzz::Check;
using fuzz::ReadRest;

constexpr std::size_t kMaxInput = 2048;

// The longest line the reader takes, line feed excluded.
constexpr std::size_t kMaxLine = 512;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

Awaitable<void> readLine(Stream& stream, std::string_view input) {
  auto request = co_await mtls::ReadHostPortLine(stream);
  const std::size_t end = input.find('\n');
  if (end == std::string_view::npos || end >= kMaxLine) {
    Check(!request.ok(), "a request read without a line feed within the limit");
    co_return;
  }
  const std::string rest = co_await ReadRest(stream);
  Check(rest == input.substr(end + 1), "bytes after the request line consumed or changed");
  if (!request.ok()) co_return;
  const std::string_view line = input.substr(0, end);
  Check(!request->host.empty() && std::none_of(request->host.begin(), request->host.end(), isSpace),
        "host empty or holding white space");
  const std::size_t hostAt = line.find(request->host);
  Check(hostAt != std::string_view::npos && std::all_of(line.begin(), line.begin() + hostAt, isSpace),
        "host is not the line's first field");
  std::string_view port = line.substr(hostAt + request->host.size());
  while (!port.empty() && isSpace(port.front())) port.remove_prefix(1);
  while (!port.empty() && isSpace(port.back())) port.remove_suffix(1);
  if (!port.empty() && port.front() == '+') port.remove_prefix(1);
  int64_t value = 0;
  const auto [stop, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  Check(ec == std::errc() && stop == port.data() + port.size() && value == request->port,
        "port is not the second field's decimal value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 8;
  // What follows the request line only has to arrive intact: a short tail shows that as well as
  // a long one, and small pieces of a long tail would cost the fuzzer most of its time.
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, std::min<std::size_t>(size - 1, kMaxInput));
  fuzz::ReadFromPeer(input, chunk, [input](Stream& stream) { return readLine(stream, input); });
  return 0;
}
