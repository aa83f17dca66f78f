/*
 * Reads a stream's first bytes under one deadline through a shared loop. ReadPrefix runs that loop
 * to the full count, and ReadExpectedPrefix stops it at the first mismatch.
 */
#include "core/peek.h"

namespace corvane {

namespace {

// Reads up to count bytes within limit, ending early once stop(bytes so far) holds.
template <class Stop>
Awaitable<std::string> readPrefixUntil(Stream& stream, std::size_t count, std::chrono::nanoseconds limit, Stop stop) {
  std::string prefix(count, '\0');
  std::size_t got = 0;
  // One deadline covers all the reads together, not each read separately.
  stream.SetReadDeadline(stream.After(limit));
  while (got < count) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(prefix.data() + got, count - got), kUseAwaitableTuple);
    got += n;
    // Bytes from a read that also failed are counted before the loop stops.
    if (ec || stop(std::string_view(prefix.data(), got))) break;
  }
  // The deadline is cleared after an error or an early stop too, so later reads are not cut short
  // by it.
  stream.SetReadDeadline(Stream::Clock::time_point{});
  prefix.resize(got);
  co_return prefix;
}

}  // namespace

Awaitable<std::string> ReadPrefix(Stream& stream, std::size_t count, std::chrono::nanoseconds limit) {
  return readPrefixUntil(stream, count, limit, [](std::string_view) { return false; });
}

Awaitable<std::string> ReadExpectedPrefix(Stream& stream, std::string_view expected, std::chrono::nanoseconds limit) {
  // Stops once the bytes seen are no longer a prefix of expected: expecting "PING", reading "PX"
  // stops after two bytes.
  return readPrefixUntil(stream, expected.size(), limit,
                         [expected](std::string_view seen) { return seen != expected.substr(0, seen.size()); });
}

}  // namespace corvane
