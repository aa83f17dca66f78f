/*
 * Reads the peer's target line and relays bytes between two streams. ReadHostPortLine pulls single
 * bytes until a line feed. It splits the line on whitespace with fields and parses the second
 * field with parseDecimal. RelayBothWaysWithIdleLimit only fixes the options for the shared
 * RelayBothWays. The port's range is left for the caller to check.
 */
#include "mtls/host_port_relay.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "core/format.h"

namespace corvane::mtls {

namespace {

using namespace std::chrono_literals;

// Counted without the line feed, and checked before each read. A line of 511 bytes plus a line
// feed is accepted, while a 512th byte that is not a line feed ends the read with an error.
constexpr std::size_t kMaxTargetLine = 512;
constexpr std::size_t kCopyBuffer = 32 * 1024;
constexpr auto kWriteLimit = 30s;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Splits on runs of whitespace and drops empty fields, so "a  b\r" gives ["a", "b"]. A trailing
// carriage return before the line feed is therefore tolerated.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// A decimal integer with an optional sign, as the peer may send any.
Result<int64_t> parseDecimal(std::string_view text) {
  std::string_view digits = text;
  // The sign is stripped only for the digit check. For from_chars a leading '+' is skipped because
  // it is not accepted there, while '-' is kept, so "-5" parses to -5.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  const bool allDigits =
      !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!allDigits) return Errorf("parsing {}: invalid syntax", Quote(text));
  int64_t value = 0;
  const char* begin = text.data() + (text.front() == '+' ? 1 : 0);
  // Digits past the int64_t range make from_chars report an error, and that becomes the
  // out-of-range error; for example "99999999999999999999" fails here.
  const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size())
    return Errorf("parsing {}: value out of range", Quote(text));
  return value;
}

}  // namespace

Awaitable<Result<HostPort>> ReadHostPortLine(Stream& stream) {
  std::string line;
  for (;;) {
    if (line.size() >= kMaxTargetLine) co_return Error::New("target line too long");
    char c = 0;
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(&c, 1), kUseAwaitableTuple);
    if (ec) co_return Wrapf(Error::FromCode(ec), "failed to read target line");
    // A read that returns no byte and no error gives nothing to append, so the loop reads again
    // instead of treating it as the end.
    if (n == 0) continue;
    if (c == '\n') break;
    line.push_back(c);
  }
  const auto parts = fields(line);
  if (parts.size() != 2) co_return Error::New("invalid target format: expected 'host port'");
  auto port = parseDecimal(parts[1]);
  if (!port.ok()) co_return Wrapf(port.error(), "invalid port");
  co_return HostPort{.host = std::string(parts[0]), .port = *port};
}

Awaitable<void> RelayBothWaysWithIdleLimit(Stream& stream, Stream& target, std::chrono::nanoseconds idleLimit) {
  // kNothing for both a clean end and a failure means neither direction closes anything; closing
  // both streams is the caller's job.
  const RelayOptions options{.limits = {.idle = idleLimit, .write = kWriteLimit},
                             .onCleanEnd = DirectionEnd::kNothing,
                             .onFailure = DirectionEnd::kNothing,
                             .bufferSize = kCopyBuffer};
  co_await RelayBothWays(stream, target, options);
}

}  // namespace corvane::mtls
