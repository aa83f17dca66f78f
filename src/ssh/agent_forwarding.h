#pragma once
// Agent forwarding of one session channel: a Unix socket in a private directory of its
// own (0700, the socket 0600) whose every local connection is relayed over a new
// "auth-agent@openssh.com" channel to the client's agent. Lives on its connection's
// thread: the listener and the local connections are polled in the connection's
// ssh_event, and channels are opened from Service, outside the event's poll.

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

namespace corvane::ssh {

class AgentForwarding {
 public:
  AgentForwarding(ssh_session session, ssh_event event, std::string sessionID);
  ~AgentForwarding();
  AgentForwarding(const AgentForwarding&) = delete;
  AgentForwarding& operator=(const AgentForwarding&) = delete;

  // Serves "auth-agent-req@openssh.com": creates the directory and the listening socket
  // (once; a repeated request creates nothing). False when that failed (logged).
  bool Enable();
  bool Enabled() const { return listenFd_ >= 0; }
  const std::string& SocketPath() const { return socketPath_; }
  // Opens the channels of newly accepted connections and ends finished relays.
  void Service();
  // Stops listening and removes the socket and its directory; relays already open run
  // on until they end. Idempotent.
  void Cleanup();

 private:
  struct Relay;
  static int onListener(int fd, int revents, void* self);
  void openRelay(int fd);
  void closeRelay(Relay& relay);

  ssh_session session_;
  ssh_event event_;
  std::string sessionID_;
  std::string directory_;
  std::string socketPath_;
  int listenFd_ = -1;
  std::vector<int> accepted_;  // local connections waiting for their channel
  std::list<std::unique_ptr<Relay>> relays_;
};

}  // namespace corvane::ssh
