/*
 * Copies one stream to another through a fixed buffer. For a relay, two such copies run at once,
 * each followed by the end action its options choose for a clean or a failed result.
 */
#include "core/copy.h"

#include <boost/asio/write.hpp>

#include <vector>

namespace corvane {

Awaitable<CopyResult> Copy(Stream& dst, Stream& src, std::size_t bufferSize, CopyLimits limits) {
  CopyResult result;
  std::vector<char> buffer(bufferSize);
  for (;;) {
    // The idle deadline is renewed before every read, so it limits each wait for data rather than
    // the whole copy.
    if (limits.idle > std::chrono::nanoseconds::zero()) src.SetReadDeadline(src.After(limits.idle));
    auto [readError, n] = co_await src.async_read_some(asio::buffer(buffer), kUseAwaitableTuple);
    // Bytes that arrived together with a read error are still written before the error is acted
    // on.
    if (n > 0) {
      if (limits.write > std::chrono::nanoseconds::zero()) dst.SetWriteDeadline(dst.After(limits.write));
      auto [writeError, written] = co_await asio::async_write(dst, asio::buffer(buffer.data(), n), kUseAwaitableTuple);
      result.bytes += written;
      if (writeError) {
        result.writeError = writeError;
        co_return result;
      }
    }
    if (readError) {
      // End of stream counts as a clean end: readError stays empty, so ok() holds.
      if (readError != asio::error::eof) result.readError = readError;
      co_return result;
    }
  }
}

namespace {

Awaitable<CopyResult> relayOneWay(Stream& dst, Stream& src, RelayOptions options) {
  CopyResult result = co_await Copy(dst, src, options.bufferSize, options.limits);
  // A clean end selects onCleanEnd; any read or write error selects onFailure.
  switch (result.ok() ? options.onCleanEnd : options.onFailure) {
    case DirectionEnd::kNothing:
      break;
    case DirectionEnd::kHalfClose:
      dst.ShutdownSend();
      break;
    case DirectionEnd::kCloseBoth:
      dst.Close();
      src.Close();
      break;
  }
  co_return result;
}

}  // namespace

Awaitable<std::pair<CopyResult, CopyResult>> RelayBothWays(Stream& a, Stream& b, RelayOptions options) {
  using asio::experimental::awaitable_operators::operator&&;
  // Both directions run concurrently, and the combined awaitable yields both results once each
  // direction has ended.
  auto relaying = relayOneWay(b, a, options) && relayOneWay(a, b, options);
  auto [aToB, bToA] = co_await std::move(relaying);
  co_return std::pair<CopyResult, CopyResult>{aToB, bToA};
}

}  // namespace corvane
