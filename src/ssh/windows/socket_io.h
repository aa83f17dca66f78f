#pragma once
// Blocking and non-blocking transfers on the Windows sockets of a socket pair.

#include <libssh/libssh.h>

#include <optional>
#include <span>
#include <string_view>

#include "core/error.h"

namespace corvane::ssh {

// Sends all of data on a blocking socket; false once the peer is gone.
bool SendAll(socket_t socket, std::string_view data);
// One receive on a non-blocking socket: the bytes read, 0 when nothing is there now, or
// none at the end of the stream (or a failure).
std::optional<std::size_t> ReceiveSome(socket_t socket, std::span<char> buffer);
Error SetNonBlocking(socket_t socket);

}  // namespace corvane::ssh
