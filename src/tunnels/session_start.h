#pragma once
// SessionStarter: turns a session request into a running session. It checks the
// request, reserves the session's ID, chooses the transport (the persistent tunnel when it
// can carry the session, else a mutual-TLS tunnel of the session's own), tells the jump
// proxy of every failure after the checks, and stores the record before the session task
// starts. The set-up runs inside the "session.establish" transaction, which every REST
// call made for the session joins.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/asio.h"
#include "core/cancel_scope.h"
#include "core/error.h"
#include "core/time.h"
#include "core/time_source.h"
#include "sentry/sentry.h"
#include "tunnels/log_sink.h"
#include "tunnels/requests.h"
#include "tunnels/session_registry.h"
#include "tunnels/session_transports.h"

namespace corvane::ssh {
class Server;
}

namespace corvane::tunnels {

struct SessionStartDeps {
  SessionRegistry* sessions = nullptr;
  std::shared_ptr<SessionTransports> transports;
  std::string agentUUID;
  // Sessions are verified with the management appliance; without it none may start.
  bool verificationConfigured = false;
  // The scope each session's own is a child of.
  CancelScopePtr parent;
  std::shared_ptr<const Clock> clock;
  TimeSourcePtr time = DefaultTimeSource();
  LogSink log;
  // Tells the agent that the persistent tunnel points at another jump proxy.
  std::function<void(std::string_view requiredURL)> targetMismatch;
  // The built-in SSH server for a shell-mode session, with the session's one-shot
  // credentials registered with it.
  std::function<Awaitable<Result<std::shared_ptr<ssh::Server>>>(const SessionTunnelRequest& request)> sshServerFor;
  // Starts the session task of a stored session, on the executor the start ran on; a
  // shell-mode session comes with its SSH server.
  std::function<void(const asio::any_io_executor& executor, std::shared_ptr<SessionTunnel> session,
                     std::shared_ptr<ssh::Server> sshServer)>
      runSession;
};

class SessionStarter {
 public:
  explicit SessionStarter(SessionStartDeps deps) : deps_(std::move(deps)) {}

  // The request's checks, in their order; the first failure's text.
  Error Check(const SessionTunnelRequest& request) const;
  // A failed start leaves nothing behind: no reservation, no tunnel, no registration.
  Awaitable<Error> Start(SessionTunnelRequest request);

 private:
  Awaitable<Error> establish(SessionTunnelRequest request, MonotonicTime setupStart, sentry::SpanPtr trace);

  const SessionStartDeps deps_;
};

}  // namespace corvane::tunnels
