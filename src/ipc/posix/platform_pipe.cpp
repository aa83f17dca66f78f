/*
 * Connects to the agent's Unix socket within a time bound. It then checks the peer's user before
 * wrapping the socket as a Stream.
 */
#include "ipc/platform_pipe.h"

#include <fmt/format.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/socket_stream.h"
#include "ipc/posix/peer_credentials.h"

namespace corvane::ipc {

using asio::experimental::awaitable_operators::operator||;

int64_t CurrentProcessID() { return ::getpid(); }

Awaitable<Result<Stream>> OpenPipe(asio::any_io_executor executor, std::string path, std::chrono::nanoseconds bound) {
  const auto context = fmt::format("open pipe {}", path);
  // sun_path must also hold the terminating zero, so a path exactly as long as the array is
  // refused.
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) {
    co_return Error::FromCode(asio::error::name_too_long, context);
  }
  asio::local::stream_protocol::socket socket(executor);
  asio::steady_timer timer(executor, bound);
  // A busy agent (full backlog) leaves the connect pending: the bound ends the wait.
  auto outcome = co_await (socket.async_connect(asio::local::stream_protocol::endpoint(path), kUseAwaitableTuple) ||
                           timer.async_wait(kUseAwaitableTuple));
  // Index 1 means the timer finished first, and the || operator has cancelled the pending connect.
  if (outcome.index() == 1) co_return Error::FromCode(make_error_code(StreamErrc::timeout), context);
  if (const ErrorCode ec = std::get<0>(std::get<0>(outcome))) co_return Error::FromCode(ec, context);
  // The peer is checked before any byte is exchanged.
  if (auto err = CheckPeer(socket.native_handle())) co_return Wrapf(err, "{}", context);
  co_return MakeUnixStream(std::move(socket));
}

}  // namespace corvane::ipc
