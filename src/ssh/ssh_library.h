#pragma once
// What the server needs of libssh beyond its callbacks: the library's log routed to
// ours, host keys, and the handles of one server-side connection.

#include <libssh/libssh.h>
#include <libssh/server.h>

#include <string>

#include "core/error.h"

namespace corvane::ssh {

class Server;

// A generated RSA host key and its public half in OpenSSH's one-line form.
struct GeneratedHostKey {
  ssh_key key = nullptr;
  std::string publicLine;
};
Result<GeneratedHostKey> GenerateHostKey(int bits);

// The libssh handles of one connection, freed in the right order.
struct LibraryHandles {
  socket_t unowned = SSH_INVALID_SOCKET;  // the socket until libssh takes it
  ssh_bind bind = nullptr;
  ssh_session session = nullptr;
  ssh_event event = nullptr;
  LibraryHandles() = default;
  LibraryHandles(const LibraryHandles&) = delete;
  LibraryHandles& operator=(const LibraryHandles&) = delete;
  ~LibraryHandles();
};

// Makes handles.session the server side of the connection on socket (which the handles
// then own), with the server's host key and version string.
Error AcceptConnection(const Server& server, socket_t socket, LibraryHandles& handles);

}  // namespace corvane::ssh
