#include "core/peek.h"

namespace corvane {

Awaitable<std::string> ReadPrefix(Stream& stream, std::size_t count, std::chrono::nanoseconds limit) {
  std::string prefix(count, '\0');
  std::size_t got = 0;
  stream.SetReadDeadline(stream.After(limit));
  while (got < count) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(prefix.data() + got, count - got), kUseAwaitableTuple);
    got += n;
    if (ec) break;
  }
  stream.SetReadDeadline(Stream::Clock::time_point{});
  prefix.resize(got);
  co_return prefix;
}

}  // namespace corvane
