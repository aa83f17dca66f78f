// The feature's own messages from the agent and the status messages it sends back.
// Every handler runs on the pipe client's receiver task, one message at a time; only the
// session start leaves it, in a task of its own.

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/executor.h"
#include "core/format.h"
#include "ipc/client.h"
#include "sentry/sentry.h"
#include "tunnels/feature.h"
#include "tunnels/payloads.h"
#include "tunnels/status.h"
#include "tunnels/validate.h"

namespace corvane::tunnels {

namespace {

// A URL fit for the log: a password in it is replaced.
std::string redactURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed || !parsed->has_password()) return std::string(text);
  boost::urls::url url(*parsed);
  url.set_password("xxxxx");
  return std::string(url.buffer());
}

}  // namespace

// Returns a copy of the shared pointer taken under the lock, so the caller keeps the client alive
// even if Stop clears ipcClient_ meanwhile.
std::shared_ptr<ipc::Client> TunnelsFeature::currentClient() {
  std::lock_guard lock(ipcClientMu_);
  return ipcClient_;
}

void TunnelsFeature::sendTunnelStatus(std::string_view sessionID, std::string_view tunnelUUID, std::string_view status,
                                      std::string_view error) {
  auto client = currentClient();
  // Unlike the persistent-tunnel senders, tunnel status is dropped silently unless the client is
  // connected.
  if (!client || !client->IsConnected()) return;
  const boost::json::value payload(TunnelStatusPayload(sessionID, tunnelUUID, status, error, clock_->Now()));
  if (Error err = client->SendTyped(kTunnelStatus, payload)) {
    log("warn", fmt::format("Failed to send tunnel status via IPC: {}", err));
  }
}

void TunnelsFeature::sendPersistentTunnelStatus(std::string_view state, std::string_view error,
                                                std::string_view jumpProxyURL) {
  auto client = currentClient();
  // Only a missing client skips the send; an unconnected client is left to SendTyped, and its
  // error is logged.
  if (!client) return;
  const boost::json::value payload(PersistentTunnelStatusPayload(state, error, jumpProxyURL));
  if (Error err = client->SendTyped(kPersistentTunnelStatus, payload)) {
    log("warn", fmt::format("Failed to send persistent tunnel status: {}", err));
  }
}

void TunnelsFeature::sendPersistentTunnelTargetMismatch(std::string_view requiredURL) {
  auto client = currentClient();
  if (!client) return;
  std::string established;
  // With no persistent tunnel in the slot, the established URL is sent as an empty string.
  if (auto persistent = persistentTunnel_->Get()) established = persistent->JumpProxyURL();
  const boost::json::value payload(PersistentTunnelTargetMismatchPayload(requiredURL, established));
  if (Error err = client->SendTyped(kPersistentTunnelTargetMismatch, payload)) {
    log("warn", fmt::format("Failed to send persistent_tunnel_target_mismatch: {}", err));
  }
}

// Validates a prepare_session message and hands the session start to a task of its own. A parse
// error is returned without any status, since no session ID is known yet. An invalid ID is also
// reported to the agent as an error status.
Awaitable<Error> TunnelsFeature::handlePrepareSession(const ipc::Message& message) {
  auto payload = DecodePrepareSession(message.Data);
  if (!payload) {
    log("error",
        fmt::format("Failed to parse prepare_session (payload bytes={}): {}", message.Data.size(), payload.error()));
    co_return payload.error();
  }
  const std::string& id = payload->SessionID;
  if (Error err = validateSessionID(id)) {
    log("error", fmt::format("Invalid session ID in prepare_session: {}", err));
    sendTunnelStatus(id, "", kStatusError, err.Text());
    co_return err;
  }

  SessionTunnelRequest request = BuildSessionTunnelRequest(*payload);
  // Age is measured against the local clock when the message is handled; the bounds for Stale and
  // Delayed are decided in ClassifyAge.
  const auto age = AgeOf(request.CreatedAt, clock_->Now());
  const auto& credentials = request.ShellCredentials;
  const bool hasUser = credentials && !credentials->Username.empty();
  const bool hasPassword = credentials && !credentials->Password.empty();
  log("debug", fmt::format("Received prepare_session via IPC: session={} protocol={} shell_mode={} has_shell_creds={} "
                           "has_shell_user={} has_shell_pass={} target_id={} message_age={}",
                           id, request.Protocol, request.ShellMode, credentials.has_value(), hasUser, hasPassword,
                           payload->Target.TargetID, Dur(std::chrono::duration_cast<std::chrono::milliseconds>(age))));

  // Age only drives logging and error reporting: a stale or delayed request is still started
  // below.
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

  // Incomplete shell credentials are only warned about here; the request still goes on to the
  // start.
  if (request.ShellMode && !(hasUser && hasPassword)) {
    log("warn", fmt::format("prepare_session for shell-mode session {} arrived without complete credentials "
                            "(has_creds={}, has_user={}, has_pass={}); session will fail validation",
                            id, credentials.has_value(), hasUser, hasPassword));
  }

  sentry::AddBreadcrumb("session", "ipc prepare_session received for " + id, "info");
  auto executor = co_await asio::this_coro::executor;
  // shared_from_this keeps the feature alive for the whole start. The handler returns success as
  // soon as the task is spawned, so a failed start reaches the agent only as a tunnel status.
  sessionStarts_.Spawn(executor, runSessionStart(shared_from_this(), std::move(request)));
  co_return Error();
}

// Reports the outcome of one session start to the agent: an error status carrying the error text,
// or connected with no error.
Awaitable<void> TunnelsFeature::runSessionStart(std::shared_ptr<TunnelsFeature> self, SessionTunnelRequest request) {
  const std::string id = request.SessionID;
  auto starting = self->startSessionTunnel(std::move(request));
  const Error err = co_await std::move(starting);
  if (err) {
    self->log("error", fmt::format("Failed to start session tunnel {}: {}", id, err));
    sentry::CaptureError(err, {{"component", "tunnels"}, {"operation", "start_session"}, {"session_id", id}});
    self->sendTunnelStatus(id, "", kStatusError, err.Text());
    co_return;
  }
  self->sendTunnelStatus(id, "", kStatusConnected, "");
}

Awaitable<Error> TunnelsFeature::handlePermanentTunnelSetup(const ipc::Message& message) {
  auto setup = ParsePermanentTunnelSetup(message.Data);
  if (!setup) {
    log("error", fmt::format("Failed to parse permanent_tunnel_setup: {}", setup.error()));
    // The UUID is read from the raw data on its own, so a partly valid message can still be
    // answered with an error status; when no UUID is found, nothing is sent.
    const std::string uuid = TunnelUUIDOfSetup(message.Data);
    if (!uuid.empty()) sendTunnelStatus("", uuid, kStatusError, setup.error().Text());
    co_return setup.error();
  }
  const std::string& uuid = setup->TunnelUUID;
  if (Error err = validateTunnelUUID(uuid)) {
    log("error", fmt::format("Invalid tunnel UUID in permanent_tunnel_setup: {}", err));
    sendTunnelStatus("", uuid, kStatusError, err.Text());
    co_return err;
  }
  if (Error err = validateURL(setup->JumpProxyURL, "jump proxy URL")) {
    log("error", fmt::format("Invalid jump proxy URL: {}", err));
    sendTunnelStatus("", uuid, kStatusError, err.Text());
    co_return err;
  }
  // Accepts ports 1 to 65535; for example 0 or 70000 is rejected with an error status before any
  // set-up.
  if (setup->LocalPort < 1 || setup->LocalPort > 65535) {
    Error err = Errorf("invalid local port: {}", setup->LocalPort);
    log("error", err.Text());
    sendTunnelStatus("", uuid, kStatusError, err.Text());
    co_return err;
  }
  log("debug", fmt::format("Received permanent_tunnel_setup via IPC: tunnel={}, port={}", uuid, setup->LocalPort));

  // Copied because uuid refers into *setup, which is moved into the set-up call below.
  const std::string tunnelUUID = uuid;
  // Named first: GCC 12 destroys temporaries of a co_await expression twice.
  auto settingUp = setupPermanentTunnel(std::move(*setup));
  // Once validation has passed, a set-up failure is reported only through the tunnel status and
  // Sentry; the handler itself still returns success.
  if (Error err = co_await std::move(settingUp)) {
    log("error", fmt::format("Failed to setup permanent tunnel {}: {}", tunnelUUID, err));
    sentry::CaptureError(err, {{"component", "tunnels"}, {"operation", "setup_permanent"}});
    sendTunnelStatus("", tunnelUUID, kStatusError, err.Text());
  } else {
    sendTunnelStatus("", tunnelUUID, kStatusConnected, "");
  }
  co_return Error();
}

Awaitable<Error> TunnelsFeature::handlePermanentTunnelClose(const ipc::Message& message) {
  auto uuid = DecodePermanentTunnelClose(message.Data);
  if (!uuid) {
    log("error", fmt::format("Failed to parse permanent_tunnel_close: {}", uuid.error()));
    co_return uuid.error();
  }
  // Unlike set-up, a bad close request gets no status reply, only the returned error.
  if (Error err = validateTunnelUUID(*uuid)) {
    log("error", fmt::format("Invalid tunnel UUID in permanent_tunnel_close: {}", err));
    co_return err;
  }
  log("debug", fmt::format("Received permanent_tunnel_close via IPC: tunnel={}", *uuid));
  auto closing = closePermanentTunnel(*uuid);
  // Disconnected is sent only when the close succeeded; a failed close is logged and the handler
  // still returns success.
  if (Error err = co_await std::move(closing)) {
    log("error", fmt::format("Failed to close permanent tunnel {}: {}", *uuid, err));
  } else {
    sendTunnelStatus("", *uuid, kStatusDisconnected, "");
  }
  co_return Error();
}

Awaitable<Error> TunnelsFeature::handleEstablishPersistentTunnel(const ipc::Message& message) {
  auto payload = DecodeEstablishPersistentTunnel(message.Data);
  if (!payload) {
    log("error", fmt::format("Failed to parse establish_persistent_tunnel: {}", payload.error()));
    co_return payload.error();
  }
  // A request missing the URL or the token is ignored without error and leaves any existing
  // persistent tunnel running.
  if (payload->JumpProxyURL.empty() || payload->JWTToken.empty()) {
    log("warn", "establish_persistent_tunnel missing jump_proxy_url or jwt_token, ignoring");
    co_return Error();
  }
  log("info", fmt::format("Establishing persistent tunnel to {}", redactURL(payload->JumpProxyURL)));

  // The old tunnel is taken out under the lock and stopped outside it: stopping waits
  // on the network.
  if (auto old = persistentTunnel_->Take()) co_await old->Stop();

  // The old tunnel has already been taken out, so from here until Set below the slot is empty, and
  // any failure on the way leaves no persistent tunnel at all.
  mtls::PersistentTunnelOptions options{.AgentUUID = payload->AgentUUID,
                                        .JumpProxyURL = payload->JumpProxyURL,
                                        .JumpProxyTunnelURL = payload->JumpProxyTunnelURL,
                                        .JWTToken = payload->JWTToken,
                                        .Proxy = ProxyConfigOf(config_)};
  const auto executor = UnstrandedExecutor(co_await asio::this_coro::executor);
  auto created = mtls::PersistentAgentTunnel::NewPersistentAgentTunnel(executor, std::move(options));
  if (!created) {
    log("error", fmt::format("Failed to create persistent agent tunnel: {}", created.error()));
    sendPersistentTunnelStatus(kStatusError, created.error().Text(), payload->JumpProxyURL);
    co_return created.error();
  }
  std::shared_ptr<mtls::PersistentAgentTunnel> tunnel = *created;
  const std::weak_ptr<TunnelsFeature> weak = weak_from_this();
  const std::string url = tunnel->JumpProxyURL();
  // The callback holds only a weak pointer, so a tunnel that outlives the feature does not keep it
  // alive; url is captured by value so each report names this tunnel's target.
  tunnel->SetStatusCallback([weak, url](std::string_view state) {
    auto self = weak.lock();
    if (!self) return;
    self->log("info", fmt::format("Persistent tunnel state: {} (target={})", state, redactURL(url)));
    self->sendPersistentTunnelStatus(state, "", url);
  });
  // A tunnel whose Start fails is never put into the slot.
  if (Error err = co_await tunnel->Start()) {
    log("error", fmt::format("Failed to start persistent agent tunnel: {}", err));
    sendPersistentTunnelStatus(kStatusError, err.Text(), url);
    co_return err;
  }
  persistentTunnel_->Set(tunnel);
  // The permanent tunnel managers take the new tunnel once they exist; until then no
  // manager is ever created (their set-up is not available).
  if (tunnel->HasLiveSession()) {
    log("info", "Persistent agent tunnel established and connected");
  } else {
    log("warn", "Persistent agent tunnel started but not yet connected (reconnecting in background)");
  }
  co_return Error();
}

Awaitable<Error> TunnelsFeature::handleStopPersistentTunnel(const ipc::Message& /*message*/) {
  log("info", "Received stop_persistent_tunnel, tearing down persistent tunnel");
  // The slot is emptied before the stop. The stopped status is sent even when there was no tunnel,
  // in which case the URL is empty.
  std::shared_ptr<mtls::PersistentAgentTunnel> tunnel = persistentTunnel_->Take();
  std::string url;
  if (tunnel) {
    url = tunnel->JumpProxyURL();
    co_await tunnel->Stop();
    log("info", "Persistent tunnel stopped (per-session mTLS mode active)");
  }
  sendPersistentTunnelStatus("stopped", "", url);
  co_return Error();
}

Awaitable<Error> TunnelsFeature::handleUpdatePersistentTunnelJWT(const ipc::Message& message) {
  auto token = DecodeUpdatePersistentTunnelJWT(message.Data);
  if (!token) {
    log("warn", fmt::format("Failed to parse update_persistent_tunnel_jwt: {}", token.error()));
    co_return token.error();
  }
  // An empty token is ignored without error, and the tunnel keeps its current one.
  if (token->empty()) co_return Error();
  if (auto tunnel = persistentTunnel_->Get()) {
    tunnel->UpdateJWTToken(std::move(*token));
  } else {
    log("debug", "Ignoring JWT update: no persistent tunnel configured");
  }
  co_return Error();
}

Awaitable<Error> TunnelsFeature::handleWelcome(const ipc::Message& /*message*/) {
  log("debug", "Connected to corvane-agent via IPC");
  co_return Error();
}

}  // namespace corvane::tunnels
