#pragma once
// The built-in SSH server of shell-mode sessions. It opens no listener: each tunnel
// stream is handed to HandleDirectConnection, which serves it as one SSH connection.
// libssh runs that connection on a thread of its own over one end of a socket pair; the
// other end is bridged to the stream on the event loop.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <libssh/libssh.h>

#include "core/cancel_scope.h"
#include "core/error.h"
#include "core/stream.h"
#include "core/task_group.h"
#include "core/time_source.h"
#include "ssh/credentials.h"

namespace corvane::ssh {

struct Config {
  int Port = 0;                                       // never listened on
  std::string BindAddress;                            // never listened on
  std::string HostKeyPath;                            // not consulted: the host key is always generated
  int MaxSessions = 0;                                // 0 becomes 64
  std::chrono::seconds SessionTimeout{0};             // 0 becomes 1800 s; held, not consulted
  std::map<std::string, std::string> AuthorizedKeys;  // held: only passwords are accepted
  std::vector<std::string> AllowedCommands;           // exec allowlist; empty allows every command
};

// What the stream bridge needs of the server.
class SSHServerHandler {
 public:
  virtual ~SSHServerHandler() = default;
  // Serves stream as one SSH connection until it ends or stop is cancelled; closes the
  // stream.
  virtual Awaitable<Error> HandleDirectConnection(Stream stream, CancelScopePtr stop, std::string sessionID,
                                                  std::string username, std::string password) = 0;
};

class Connection;

class Server final : public SSHServerHandler, public std::enable_shared_from_this<Server> {
 public:
  static constexpr std::chrono::seconds kHandshakeTimeout{30};
  static constexpr std::chrono::seconds kCleanupInterval{60};
  static constexpr std::size_t kMaxConnections = 128;

  // Generates the host key and starts the credential clean-up on executor.
  static Result<std::shared_ptr<Server>> New(asio::any_io_executor executor, TimeSourcePtr time, Config config,
                                             std::string hostUUID);
  ~Server() override;

  // Ends every connection and its processes, and the clean-up task.
  Awaitable<Error> Stop();

  CredentialStore& Credentials() { return credentials_; }
  const Config& GetConfig() const { return config_; }
  const std::string& HostUUID() const { return hostUUID_; }
  const TimeSourcePtr& TimeSource() const { return time_; }
  // The host key's public half in OpenSSH's one-line form.
  const std::string& HostPublicKey() const { return hostPublicKey_; }
  ssh_key HostKey() const { return hostKey_; }

  Awaitable<Error> HandleDirectConnection(Stream stream, CancelScopePtr stop, std::string sessionID,
                                          std::string username, std::string password) override;

  // Session channels over all connections: false once MaxSessions are open.
  bool ReserveSessionChannel();
  void ReleaseSessionChannel();

 private:
  Server(asio::any_io_executor executor, TimeSourcePtr time, Config config, std::string hostUUID);
  Error setupHostKey();
  Awaitable<void> cleanupExpiredCredentials();
  void stopConnections();

  asio::any_io_executor executor_;
  TimeSourcePtr time_;
  Config config_;
  std::string hostUUID_;
  ssh_key hostKey_ = nullptr;
  std::string hostPublicKey_;
  CredentialStore credentials_;
  std::atomic<int> openSessionChannels_{0};

  std::mutex connectionsMu_;
  std::vector<std::shared_ptr<Connection>> connections_;

  CancelScopePtr cancel_;
  TaskGroup tasks_;
};

// Serves a tunnel stream with the built-in SSH server until it ends or stop is
// cancelled.
Awaitable<Error> ForwardToBuiltinSSH(Stream stream, CancelScopePtr stop, SSHServerHandler& handler,
                                     std::string sessionID, std::string username, std::string password);

}  // namespace corvane::ssh
