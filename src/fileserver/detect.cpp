#include "fileserver/detect.h"

#include <string>

#include "core/peek.h"
#include "core/prepend_stream.h"

namespace corvane::fileserver {

Awaitable<FileTransferDetection> IsFileTransferStream(Stream stream, std::chrono::steady_clock::duration wait) {
  // Nothing beyond the magic is taken: what was read is replayed when it is not the magic.
  std::string seen = co_await ReadPrefix(stream, kFileTransferMagic.size(), wait);
  if (seen == kFileTransferMagic) co_return FileTransferDetection{true, std::move(stream)};
  co_return FileTransferDetection{false, PrependConn(std::move(stream), std::move(seen))};
}

}  // namespace corvane::fileserver
