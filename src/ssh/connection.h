#pragma once
// One SSH connection served by libssh on a thread of its own, over one end of a socket
// pair: key exchange, password authentication within the handshake bound, then the
// connection's session channels until the first of them ends or the client leaves.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <libssh/libssh.h>

#include "core/error.h"

namespace corvane::ssh {

class Server;

class Connection {
 public:
  // socket: libssh's end of the socket pair; the connection owns it from here on.
  Connection(std::shared_ptr<Server> server, socket_t socket, std::string sessionID);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Start();
  // Asks the thread to end (it does within one poll interval) and wakes a blocked
  // handshake.
  void RequestStop();
  // Waits for the thread; idempotent and safe from several threads.
  void Join();
  // The handshake's failure, once joined.
  Error HandshakeError() const;

 private:
  void run();
  // libssh is about to close the socket: from here on it is not shut down to wake the
  // thread.
  void releaseSocket();

  std::shared_ptr<Server> server_;
  socket_t socket_;  // libssh's, closed by it
  std::mutex wakeMu_;
  bool socketOpen_ = true;  // the socket may still be shut down to wake a blocked handshake; guarded by wakeMu_
  std::string sessionID_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex joinMu_;
  mutable std::mutex resultMu_;
  Error result_;
};

}  // namespace corvane::ssh
