/*
 * Handles "prepare_session" on the receiver task. It decodes the payload, validates the session
 * ID, builds the request, logs the message's age and how complete its credentials are, and then
 * spawns the start into the starts_ task group. Handle returns without waiting for the start.
 * runStart awaits the injected start function and reports "connected" or "error" through the agent
 * status.
 */
#include "tunnels/session_commands.h"

#include <fmt/format.h>

#include "core/format.h"
#include "sentry/sentry.h"
#include "tunnels/payloads.h"
#include "tunnels/status.h"
#include "tunnels/validate.h"

namespace corvane::tunnels {

Awaitable<Error> PrepareSessionCommand::Handle(const ipc::Message& message) {
  const LogSink& log = log_;
  // When decoding fails, only the payload's size is logged, not its bytes.
  auto payload = DecodePrepareSession(message.Data);
  if (!payload) {
    log("error",
        fmt::format("Failed to parse prepare_session (payload bytes={}): {}", message.Data.size(), payload.error()));
    co_return payload.error();
  }
  const std::string& id = payload->SessionID;
  // An invalid ID is still reported back to the agent as an error status under the text it arrived
  // with.
  if (Error err = ValidateSessionID(id)) {
    log("error", fmt::format("Invalid session ID in prepare_session: {}", err));
    status_->TunnelStatus(id, "", kStatusError, err.Text());
    co_return err;
  }

  SessionTunnelRequest request = BuildSessionTunnelRequest(*payload);
  // The age is measured against the injected clock, using the creation time carried in the
  // request.
  const auto age = AgeOf(request.CreatedAt, clock_->Now());
  const auto& credentials = request.ShellCredentials;
  const bool hasUser = credentials && !credentials->Username.empty();
  // These flags let the log line show only whether credentials are present, never their values.
  const bool hasPassword = credentials && !credentials->Password.empty();
  log("debug", fmt::format("Received prepare_session via IPC: session={} protocol={} shell_mode={} has_shell_creds={} "
                           "has_shell_user={} has_shell_pass={} target_id={} message_age={}",
                           id, request.Protocol, request.ShellMode, credentials.has_value(), hasUser, hasPassword,
                           payload->Target.TargetID, Dur(std::chrono::duration_cast<std::chrono::milliseconds>(age))));

  // The age only affects logging. A stale message is also sent to Sentry, but stale, delayed and
  // fresh requests all go on to start.
  switch (ClassifyAge(age)) {
    case MessageAge::Stale:
      log("error", fmt::format("prepare_session {} is {} old (created_at={}), exceeds jump-proxy 30s wait timeout; "
                               "session likely already timed out on the browser side",
                               id, Dur(age), FormatRFC3339(request.CreatedAt)));
      sentry::CaptureError(Errorf("stale prepare_session: age={} session={}", Dur(age), id),
                           {{"component", "tunnels"}, {"session_id", id}});
      break;
    case MessageAge::Delayed:
      log("warn", fmt::format("prepare_session {} is {} old at IPC receipt (created_at={}); delivery pipeline may be "
                              "delayed",
                              id, Dur(age), FormatRFC3339(request.CreatedAt)));
      break;
    case MessageAge::Fresh:
      break;
  }

  // A shell-mode request without both user and password is still started. Only a warning is logged
  // here.
  if (request.ShellMode && !(hasUser && hasPassword)) {
    log("warn", fmt::format("prepare_session for shell-mode session {} arrived without complete credentials "
                            "(has_creds={}, has_user={}, has_pass={}); session will fail validation",
                            id, credentials.has_value(), hasUser, hasPassword));
  }

  sentry::AddBreadcrumb("session", "ipc prepare_session received for " + id, "info");
  auto executor = co_await asio::this_coro::executor;
  // runStart receives copies of start_, status_ and log_, so the spawned task does not refer to
  // this object. The request is moved into the task.
  starts_.Spawn(executor, runStart(start_, status_, log_, std::move(request)));
  co_return Error();
}

Awaitable<void> PrepareSessionCommand::runStart(StartSession start, std::shared_ptr<const AgentStatus> status,
                                                LogSink log, SessionTunnelRequest request) {
  // The ID is copied before the request is moved into start, so the logs and status after the
  // await can still name the session.
  const std::string id = request.SessionID;
  auto starting = start(std::move(request));
  const Error err = co_await std::move(starting);
  if (err) {
    log("error", fmt::format("Failed to start session tunnel {}: {}", id, err));
    sentry::CaptureError(err, {{"component", "tunnels"}, {"operation", "start_session"}, {"session_id", id}});
    status->TunnelStatus(id, "", kStatusError, err.Text());
    co_return;
  }
  // "connected" is reported only when start returns an empty error.
  status->TunnelStatus(id, "", kStatusConnected, "");
}

}  // namespace corvane::tunnels
