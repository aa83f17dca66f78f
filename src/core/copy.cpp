#include "core/copy.h"

#include <boost/asio/write.hpp>

#include <vector>

namespace corvane {

Awaitable<CopyResult> Copy(Stream& dst, Stream& src, std::size_t bufferSize) {
  CopyResult result;
  std::vector<char> buffer(bufferSize);
  for (;;) {
    auto [readError, n] = co_await src.async_read_some(asio::buffer(buffer), kUseAwaitableTuple);
    if (n > 0) {
      auto [writeError, written] = co_await asio::async_write(dst, asio::buffer(buffer.data(), n), kUseAwaitableTuple);
      result.bytes += written;
      if (writeError) {
        result.writeError = writeError;
        co_return result;
      }
    }
    if (readError) {
      if (readError != asio::error::eof) result.readError = readError;
      co_return result;
    }
  }
}

}  // namespace corvane
