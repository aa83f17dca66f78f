/*
 * Implements the shell-mode SSH server. New builds the Server, generates an ephemeral host key and
 * spawns a loop that clears expired credentials every kCleanupInterval until cancel_ is cancelled.
 * HandleDirectConnection makes a socket pair and hands one end to a Connection that libssh serves
 * on its own thread, then copies bytes both ways between the tunnel stream and the other end.
 * connections_, guarded by connectionsMu_, lists the live connections so that Stop and the
 * destructor can stop and join them. openSessionChannels_ counts session channels across all
 * connections.
 */
#include "ssh/server.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/blocking.h"
#include "core/close_on_stop.h"
#include "core/copy.h"
#include "logger/logger.h"
#include "ssh/connection.h"
#include "ssh/local_socket.h"
#include "ssh/ssh_library.h"

namespace corvane::ssh {

using asio::experimental::awaitable_operators::operator&&;
using asio::experimental::awaitable_operators::operator||;
using logger::LogDebugf;

namespace {

constexpr int kHostKeyBits = 2048;
constexpr int kDefaultMaxSessions = 64;
constexpr std::chrono::seconds kDefaultSessionTimeout{1800};

}  // namespace

Server::Server(asio::any_io_executor executor, TimeSourcePtr time, Config config, std::string hostUUID)
    : executor_(std::move(executor)),
      time_(std::move(time)),
      config_(std::move(config)),
      hostUUID_(std::move(hostUUID)),
      credentials_(time_),
      cancel_(CancelScope::New()) {
  // Only a negative port becomes 22, so 0 stays 0; the other fields are replaced only when empty
  // or zero, e.g. MaxSessions 0 becomes 64 and SessionTimeout 0 becomes 1800 s.
  if (config_.Port < 0) config_.Port = 22;
  if (config_.BindAddress.empty()) config_.BindAddress = "0.0.0.0";
  if (config_.MaxSessions == 0) config_.MaxSessions = kDefaultMaxSessions;
  if (config_.SessionTimeout.count() == 0) config_.SessionTimeout = kDefaultSessionTimeout;
}

Server::~Server() {
  // Connections are stopped and joined before the host key is freed; the key is freed only if one
  // was generated.
  stopConnections();
  if (hostKey_ != nullptr) ssh_key_free(hostKey_);
}

Result<std::shared_ptr<Server>> Server::New(asio::any_io_executor executor, TimeSourcePtr time, Config config,
                                            std::string hostUUID) {
  // Built with new because the constructor is private. It is owned by a shared_ptr from the start
  // so that shared_from_this works in Stop and HandleDirectConnection.
  std::shared_ptr<Server> server(
      new Server(std::move(executor), std::move(time), std::move(config), std::move(hostUUID)));
  if (Error err = server->setupHostKey()) {
    // The scope is cancelled before the error is returned; the clean-up task has not been spawned
    // yet.
    server->cancel_->Cancel();
    return Wrapf(err, "failed to setup host key");
  }
  // Keys are not accepted (password authentication only), so the configured ones are
  // only noted.
  for (const auto& [user, line] : server->config_.AuthorizedKeys) {
    LogDebugf("Loaded authorized key for user: {}", user);
  }
  // Spawned only after setup has succeeded; it runs on executor_ until cancel_ fires.
  server->tasks_.Spawn(server->executor_, server->cleanupExpiredCredentials());
  return server;
}

Error Server::setupHostKey() {
  auto generated = GenerateHostKey(kHostKeyBits);
  if (!generated.ok()) return Wrapf(generated.error(), "failed to generate host key");
  hostKey_ = generated->key;
  hostPublicKey_ = generated->publicLine;
  LogDebugf("Generated SSH host key (ephemeral - shell mode sessions)");
  return {};
}

Awaitable<void> Server::cleanupExpiredCredentials() {
  const CancelScopePtr cancel = cancel_;
  while (!cancel->IsCancelled()) {
    // Races the interval sleep against cancellation; the result's index tells which finished
    // first, with index 1 being the cancel.
    auto tick = time_->Sleep(kCleanupInterval) || cancel->Wait();
    const auto which = co_await std::move(tick);
    // Rechecked after a sleep wins, so a cancel that lands at the same moment skips the clean-up.
    if (which.index() == 1 || cancel->IsCancelled()) break;
    credentials_.DoCleanup();
  }
}

bool Server::ReserveSessionChannel() {
  // Compare-and-swap loop: the limit check and the increment act as one step, so two channels
  // racing at MaxSessions-1 cannot both get in. A failed exchange reloads open and repeats the
  // check.
  int open = openSessionChannels_.load();
  do {
    if (open >= config_.MaxSessions) return false;
  } while (!openSessionChannels_.compare_exchange_weak(open, open + 1));
  return true;
}

// Pairs with one successful ReserveSessionChannel.
void Server::ReleaseSessionChannel() { --openSessionChannels_; }

void Server::stopConnections() {
  std::vector<std::shared_ptr<Connection>> connections;
  {
    const std::lock_guard lock(connectionsMu_);
    // Taken out under the lock and joined outside it, because Join blocks and
    // HandleDirectConnection needs this lock to erase its entry. A second call finds the list
    // empty.
    connections.swap(connections_);
  }
  // All stop requests go out before any join, so the connections wind down together rather than
  // one after another.
  for (auto& connection : connections) connection->RequestStop();
  for (auto& connection : connections) connection->Join();
}

Awaitable<Error> Server::Stop() {
  LogDebugf("Stopping SSH server...");
  // Cancelled first: HandleDirectConnection then refuses new connections, and the clean-up loop
  // wakes and ends.
  cancel_->Cancel();
  // Joining connection threads blocks: not on the event loop.
  auto joining = RunBlocking([self = shared_from_this()] { self->stopConnections(); });
  co_await std::move(joining);
  // Waits for the tasks in tasks_, which includes the clean-up loop, to finish.
  auto waiting = tasks_.Close();
  co_await std::move(waiting);
  LogDebugf("SSH server stopped");
  co_return Error();
}

Awaitable<Error> Server::HandleDirectConnection(Stream stream, CancelScopePtr stop, std::string sessionID,
                                                std::string username, std::string password) {
  (void)password;  // authentication uses the registered credential
  LogDebugf("SSH server: HandleDirectConnection for session {} (user: {})", sessionID, username);
  auto making = RunBlocking([] { return NewSocketPair(); });
  Result<SocketPair> pair = co_await std::move(making);
  if (!pair) {
    stream.Close();
    co_return pair.error();
  }
  // second goes to libssh through the Connection; first is wrapped as a Stream on this side.
  socket_t libraryEnd = pair->second;
  Result<Stream> adopted = AdoptSocket(pair->first, stream.get_executor(), time_);
  if (!adopted) {
    CloseSocket(libraryEnd);
    stream.Close();
    co_return adopted.error();
  }
  Stream sshSide = std::move(*adopted);

  auto connection = std::make_shared<Connection>(shared_from_this(), libraryEnd, sessionID);
  {
    const std::lock_guard lock(connectionsMu_);
    // The checks run under the lock that stopConnections swaps under, so each connection is either
    // seen by stopConnections or refused here. At kMaxConnections (128) live connections, the next
    // one is refused.
    if (cancel_->IsCancelled() || connections_.size() >= kMaxConnections) {
      CloseSocket(libraryEnd);  // never handed to libssh
      sshSide.Close();
      stream.Close();
      co_return Error::New(cancel_->IsCancelled() ? "SSH server stopped" : "too many SSH connections");
    }
    connections_.push_back(connection);
  }
  // Started only after it is listed, so a concurrent stop can reach it.
  connection->Start();

  auto tunnelToSSH = [](Stream& from, Stream& to) -> Awaitable<void> {
    // Copy takes the destination first: this direction copies from the tunnel stream to sshSide.
    const CopyResult copied = co_await Copy(to, from);
    if (!copied.ok()) {
      LogDebugf("Shell tunnel->SSH copy ended: {} (wrote {} bytes)",
                (copied.readError ? copied.readError : copied.writeError).message(), copied.bytes);
    } else {
      LogDebugf("Shell tunnel->SSH copy completed ({} bytes)", copied.bytes);
    }
    to.ShutdownSend();  // libssh reads the end of the connection
  };
  auto sshToTunnel = [](Stream& from, Stream& to) -> Awaitable<void> {
    const CopyResult copied = co_await Copy(to, from);
    if (!copied.ok()) {
      LogDebugf("Shell SSH->tunnel copy ended: {} (wrote {} bytes)",
                (copied.readError ? copied.readError : copied.writeError).message(), copied.bytes);
    } else {
      LogDebugf("Shell SSH->tunnel copy completed ({} bytes)", copied.bytes);
    }
    to.Close();  // the SSH connection is over: so is the stream
  };
  {
    const CloseOnStop closer(stop, stream, sshSide);
    // The && runs both copies at once and resumes only after both have ended.
    auto bothWays = tunnelToSSH(stream, sshSide) && sshToTunnel(sshSide, stream);
    co_await std::move(bothWays);
  }
  // Closing this end of the socket pair makes the library end see the connection close, so the
  // Connection's thread can finish before the join.
  sshSide.Close();

  // Join blocks, so it runs off the event loop.
  auto joining = RunBlocking([connection] { connection->Join(); });
  co_await std::move(joining);
  {
    const std::lock_guard lock(connectionsMu_);
    std::erase(connections_, connection);
  }
  // The result is the Connection's handshake error; the outcomes of the copies are only logged.
  co_return connection->HandshakeError();
}

}  // namespace corvane::ssh
