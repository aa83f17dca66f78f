/*
 * Wraps POSIX descriptors for the SSH bridge. NewSocketPair makes a connected, close-on-exec Unix
 * stream pair, and AdoptSocket hands one descriptor to an Asio local socket that is turned into a
 * Stream. The remaining functions shut down or close a raw descriptor.
 */
#include "ssh/local_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <cerrno>
#include <cstring>

#include "core/socket_stream.h"

namespace corvane::ssh {

Result<SocketPair> NewSocketPair() {
  int fds[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return Errorf("failed to create socket pair: {}", std::strerror(errno));
  }
  return SocketPair{.first = fds[0], .second = fds[1]};
}

Result<Stream> AdoptSocket(socket_t socket, asio::any_io_executor executor, TimeSourcePtr time) {
  asio::local::stream_protocol::socket local(executor);
  ErrorCode assignError;
  local.assign(asio::local::stream_protocol(), socket, assignError);
  // On failure the descriptor is closed here, so the caller no longer owns it either way.
  if (assignError) {
    ::close(socket);
    return Errorf("failed to bridge SSH connection: {}", assignError.message());
  }
  return MakeUnixStream(std::move(local), std::move(time));
}

void ShutdownSocket(socket_t socket) { ::shutdown(socket, SHUT_RDWR); }

void CloseSocket(socket_t& socket) {
  if (socket >= 0) ::close(socket);
  socket = SSH_INVALID_SOCKET;
}

}  // namespace corvane::ssh
