#include "fileserver/detect.h"

#include <string>

#include "core/peek.h"
#include "core/prepend_stream.h"

namespace corvane::fileserver {

Awaitable<FileTransferDetection> IsFileTransferStream(Stream stream, std::chrono::steady_clock::duration wait) {
  // Nothing beyond the magic is taken: what was read is replayed when it is not the
  // magic. A first byte that rules the magic out ends the wait at once, so a protocol
  // whose client speaks first with a shorter message (a SOCKS5 greeting is three bytes)
  // is not held up for the whole wait.
  std::string seen = co_await ReadExpectedPrefix(stream, kFileTransferMagic, wait);
  if (seen == kFileTransferMagic) co_return FileTransferDetection{true, std::move(stream)};
  co_return FileTransferDetection{false, PrependConn(std::move(stream), std::move(seen))};
}

}  // namespace corvane::fileserver
