#pragma once
// Connected socket pairs inside this process, the one thing libssh's event loop can
// watch on every system: the SSH connection's bridge (one end a Stream on the event
// loop, the other served by libssh on the connection's thread) and the output of a
// console process. On POSIX a Unix socket pair; Windows has none, so there it is a
// loopback TCP connection whose accepted end must come from the connecting socket's own
// address and port, so that no other local program can take its place.

#include <libssh/libssh.h>

#include "core/error.h"
#include "core/stream.h"

namespace corvane::ssh {

struct SocketPair {
  socket_t first = SSH_INVALID_SOCKET;
  socket_t second = SSH_INVALID_SOCKET;
};

// Blocks only briefly (a loopback connection at most): run it off the event loop.
Result<SocketPair> NewSocketPair();
// A Stream over one end of a pair, which the stream then owns.
Result<Stream> AdoptSocket(socket_t socket, asio::any_io_executor executor, TimeSourcePtr time);

// Ends both directions: a receive blocked on the socket in another thread returns.
void ShutdownSocket(socket_t socket);
void CloseSocket(socket_t& socket);

}  // namespace corvane::ssh
