#include "fileserver/detect.h"

#include <array>
#include <string>

#include "core/prepend_stream.h"

namespace corvane::fileserver {

Awaitable<FileTransferDetection> IsFileTransferStream(Stream stream, std::chrono::steady_clock::duration wait) {
  std::array<char, kFileTransferMagic.size()> head{};
  std::size_t got = 0;
  stream.SetReadDeadline(After(wait));
  while (got < head.size()) {
    // Reading into the rest of head only: nothing beyond the magic is taken.
    auto [ec, n] =
        co_await stream.async_read_some(asio::buffer(head.data() + got, head.size() - got), kUseAwaitableTuple);
    got += n;
    if (ec) break;
  }
  stream.SetReadDeadline({});

  const std::string_view seen(head.data(), got);
  if (seen == kFileTransferMagic) co_return FileTransferDetection{true, std::move(stream)};
  co_return FileTransferDetection{false, PrependConn(std::move(stream), std::string(seen))};
}

}  // namespace corvane::fileserver
