// Shell-mode sessions: the built-in SSH server they share (created with the first,
// stopped after the last or with the feature), the registration of each session's
// one-shot credentials, and the session's streams served by that server.

#include <fmt/format.h>

#include "core/blocking.h"
#include "ssh/server.h"
#include "tunnels/feature.h"

namespace corvane::tunnels {

namespace {

// Server-wide limits passed in the SSH server's config below.
constexpr int kMaxSSHSessions = 64;
constexpr std::chrono::seconds kSSHSessionTimeout{1800};
// Credential validity used when the request's TTL is 0 or below; a TTL of 600 gives 600 seconds
// instead.
constexpr std::chrono::seconds kDefaultCredentialValidity{1800};

// One stream of a shell-mode session: a file transfer, or an SSH connection.
Awaitable<void> serveShellStream(SessionServices services, std::shared_ptr<SessionTunnel> session,
                                 std::shared_ptr<ssh::Server> server, Stream stream, uint64_t number) {
  const std::string& id = session->SessionID;
  // A file transfer is served first; any other stream goes to the built-in SSH server with the
  // session's credentials.
  auto detecting = ServeIfFileTransfer(services, session, std::move(stream), number);
  std::optional<Stream> remaining = co_await std::move(detecting);
  if (!remaining) co_return;
  services.log("debug", fmt::format("Shell session {} stream #{}: forwarding to built-in SSH server", id, number));
  // handleShellModeSession only installs this function when the session has credentials, which
  // this dereference relies on.
  auto forwarding = ssh::ForwardToBuiltinSSH(std::move(*remaining), session->cancel, *server, id,
                                             session->ShellCredentials->Username, session->ShellCredentials->Password);
  const Error err = co_await std::move(forwarding);
  if (err) {
    services.log("warn", fmt::format("Shell session {} stream #{}: SSH forwarding ended: {}", id, number, err));
  } else {
    services.log("debug", fmt::format("Shell session {} stream #{}: SSH forwarding completed", id, number));
  }
}

}  // namespace

// The field is read under the lock but a server is created outside it, so two sessions may each
// create one. The second locked step keeps whichever was stored first, and the other is stopped
// below.
Awaitable<Result<std::shared_ptr<ssh::Server>>> TunnelsFeature::getOrCreateSSHServer(
    const SessionTunnelRequest& request) {
  std::shared_ptr<ssh::Server> created;
  {
    const std::lock_guard lock(sshServerMu_);
    created = sshServer_;
  }
  if (!created) {
    // Key generation and the host identifier block: off the event loop, outside the lock.
    const auto executor = co_await asio::this_coro::executor;
    // The lambda keeps the feature alive until it finishes, and the new server is given the
    // caller's executor.
    auto creating = RunBlocking([self = shared_from_this(), executor]() -> Result<std::shared_ptr<ssh::Server>> {
      std::string hostUUID;
      // Without a platform or a UUID the host identifier stays empty, and the server is still
      // created.
      if (self->platform_) {
        auto uuid = self->platform_->GetUUID();
        if (uuid.ok()) {
          hostUUID = *uuid;
        } else {
          self->log("warn", fmt::format("Failed to get host UUID for SSH session env vars: {}", uuid.error()));
        }
      }
      return ssh::Server::New(
          executor, self->time_,
          ssh::Config{.BindAddress = "127.0.0.1", .MaxSessions = kMaxSSHSessions, .SessionTimeout = kSSHSessionTimeout},
          hostUUID);
    });
    auto made = co_await std::move(creating);
    if (!made.ok()) co_return Wrapf(made.error(), "failed to create SSH server");
    created = *made;
  }

  // Storing the server and registering the session is one step under the lock, so a
  // shutdown that runs meanwhile either sees this session or stopped the server before.
  std::shared_ptr<ssh::Server> server;
  {
    const std::lock_guard lock(sshServerMu_);
    if (!sshServer_) {
      sshServer_ = created;
      log("debug", "Created built-in SSH server for shell mode sessions (in-process mode)");
    }
    server = sshServer_;
    const ShellCredentials& credentials = *request.ShellCredentials;
    const auto validity = request.TTL > 0 ? std::chrono::seconds(request.TTL) : kDefaultCredentialValidity;
    server->Credentials().AddSessionCredential(request.SessionID, credentials.Username, credentials.Password,
                                               credentials.ClientIP, credentials.Email, request.UserUuid, validity);
    // The shell-session count added here is what tryShutdownSSHServer reads to decide when the
    // last session has gone.
    server->Credentials().AddShellSession(request.SessionID);
  }
  // Only a creator that lost the race reaches this, and its server is stopped outside the lock.
  if (server != created) {
    // Another session created one first: this one was never used.
    auto stopping = created->Stop();
    co_await std::move(stopping);
  }
  co_return server;
}

// Unregisters the session. When no shell session is left, it clears the field under the lock, so a
// later start creates a new server instead of getting the one being stopped. The stop itself is
// awaited outside the lock.
Awaitable<void> TunnelsFeature::tryShutdownSSHServer(std::shared_ptr<SessionTunnel> session) {
  std::shared_ptr<ssh::Server> stopping;
  {
    const std::lock_guard lock(sshServerMu_);
    // No server means stopSSHServer already ran, so there is nothing to unregister.
    if (!sshServer_) co_return;
    sshServer_->Credentials().RemoveSessionCredential(session->SessionID);
    if (sshServer_->Credentials().RemoveShellSession(session->SessionID) > 0) co_return;
    stopping = std::exchange(sshServer_, nullptr);
  }
  log("debug", "Shutting down SSH server - no active shell sessions");
  auto stopped = stopping->Stop();
  if (Error err = co_await std::move(stopped)) log("warn", fmt::format("Error stopping SSH server: {}", err));
  log("debug", "SSH server shutdown complete");
}

// Takes the server whatever sessions remain and stops it outside the lock; a second call finds
// none and returns.
Awaitable<void> TunnelsFeature::stopSSHServer() {
  std::shared_ptr<ssh::Server> stopping;
  {
    const std::lock_guard lock(sshServerMu_);
    stopping = std::exchange(sshServer_, nullptr);
  }
  if (!stopping) co_return;
  log("debug", "Stopping SSH server");
  auto stopped = stopping->Stop();
  if (Error err = co_await std::move(stopped)) log("warn", fmt::format("Error stopping SSH server: {}", err));
}

Awaitable<void> TunnelsFeature::handleShellModeSession(std::shared_ptr<TunnelsFeature> self,
                                                       std::shared_ptr<SessionTunnel> session,
                                                       std::shared_ptr<ssh::Server> server) {
  const std::string& id = session->SessionID;
  self->log("debug", fmt::format("Handling shell mode session {} with built-in SSH server", id));
  // Without credentials no stream is accepted, but clean-up and the server release still run.
  if (!session->ShellCredentials) {
    self->log("error", fmt::format("Shell session {}: missing credentials (internal error)", id));
  } else {
    const SessionServices services = self->sessionServices();
    auto serve = [services, session, server](Stream stream, uint64_t number) {
      return serveShellStream(services, session, server, std::move(stream), number);
    };
    auto accepting = AcceptSessionStreams(services, session, "", serve);
    co_await std::move(accepting);
  }
  // Clean-up waits for the session's stream tasks before the credentials are removed and the
  // server may stop, so none of this session's SSH forwarding is still running then.
  auto cleaning = self->cleanupSessionTunnel(session);
  co_await std::move(cleaning);
  auto releasing = self->tryShutdownSSHServer(session);
  co_await std::move(releasing);
}

}  // namespace corvane::tunnels
