// Starting a session: the checks, the reservation of its ID, the transport (the
// persistent tunnel when it can carry the session, else the session's own mutual-TLS
// connection), the record, and the session task.

#include <fmt/format.h>

#include "mtls/tunnel.h"
#include "sentry/sentry.h"
#include "ssh/server.h"
#include "tunnels/feature.h"
#include "tunnels/resilient_acceptor.h"
#include "tunnels/session_helpers.h"
#include "tunnels/transport_choice.h"
#include "tunnels/validate.h"

namespace corvane::tunnels {

namespace {

constexpr std::size_t kMaxJWT = 8192;

}  // namespace

Error TunnelsFeature::checkSessionRequest(const SessionTunnelRequest& r) const {
  if (Error err = validateSessionID(r.SessionID)) return err;
  if (Error err = validateURL(r.JumpProxyURL, "jump proxy URL")) return err;
  if (!r.TunnelURL.empty()) {
    if (Error err = validateURL(r.TunnelURL, "tunnel URL")) return err;
  }
  if (r.JWTToken.empty()) return Error::New("JWT token is required");
  if (r.JWTToken.size() > kMaxJWT) return Error::New("JWT token too long");
  if (!r.Protocol.empty()) {
    if (Error err = validateProtocol(r.Protocol)) return err;
  }
  if (r.TTL < 1) return Errorf("invalid session TTL {}", r.TTL);
  if (r.CreatedAt.IsZero()) return Error::New("created_at is required");
  if (!r.Target || r.Target->TargetID.empty()) return Error::New("invalid session: missing target ID");
  if (agentUUID_.empty()) return Error::New("agent UUID not configured");
  if (r.Target->TargetID != agentUUID_) {
    return Errorf("session target mismatch: expected agent {}, got {}", agentUUID_, r.Target->TargetID);
  }
  if (!applianceClient_) return Error::New("session verification not properly configured");
  if (Error err = validatePort(r.Target->Port)) return Wrapf(err, "invalid target port");
  if (const auto& config = r.Target->TargetConfig) {
    if (Error err = validateTargetHost(config->TargetHost)) return Wrapf(err, "invalid target host");
    if (Error err = validatePort(config->TargetPort)) return Wrapf(err, "invalid target config port");
  }
  return {};
}

Awaitable<Error> TunnelsFeature::startSessionTunnel(SessionTunnelRequest request) {
  const auto setupStart = time_->MonotonicNow();
  const auto& creds = request.ShellCredentials;
  log("debug",
      fmt::format("startSessionTunnel: session={} protocol={} shell_mode={} has_shell_creds={} has_shell_user={} "
                  "has_shell_pass={} target_id={} ttl={}",
                  request.SessionID, request.Protocol, request.ShellMode, creds.has_value(),
                  creds && !creds->Username.empty(), creds && !creds->Password.empty(),
                  request.Target ? request.Target->TargetID : "", request.TTL));
  if (Error err = checkSessionRequest(request)) co_return err;

  const std::string id = request.SessionID;
  if (Error err = sessions_.Reserve(id)) co_return err;
  auto transaction = sentry::StartTransaction(nullptr, "session.establish", "tunnel.session");
  transaction->SetTag("session_id", id);
  transaction->SetTag("protocol", request.Protocol);
  const Error result = co_await establishSession(std::move(request), setupStart);
  transaction->SetStatus(result ? "internal_error" : "ok");
  transaction->Finish();
  // A failed setup gives its ID back (the record replaced the reservation otherwise).
  if (result) sessions_.Release(id);
  co_return result;
}

Awaitable<Error> TunnelsFeature::establishSession(SessionTunnelRequest request,
                                                  std::chrono::steady_clock::time_point setupStart) {
  const std::string id = request.SessionID;
  log("debug", fmt::format("Starting session tunnel {} (protocol: {}, shell_mode: {})", id, request.Protocol,
                           request.ShellMode));
  const std::string tunnelURL = request.TunnelURL.empty() ? request.JumpProxyURL : request.TunnelURL;
  auto created = transports_->Connector({.sessionID = id,
                                         .jumpProxyURL = request.JumpProxyURL,
                                         .tunnelURL = tunnelURL,
                                         .targetID = request.Target->TargetID,
                                         .jwtToken = request.JWTToken});
  if (!created.ok()) co_return Wrapf(created.error(), "failed to create tunnel manager");
  const std::shared_ptr<SessionConnector> connector = std::move(*created);

  // From here on the jump proxy hears of every failure.
  auto fail = [&](Error err) -> Awaitable<Error> {
    auto reporting = connector->NotifyFailed(err.Text());
    const Error reported = co_await std::move(reporting);
    if (reported) {
      log("warn", fmt::format("Failed to report session {} preparation failure to jump-proxy: {} (original reason: {})",
                              id, reported, err.Text()));
    }
    co_return err;
  };

  if (request.ShellMode) {
    if (Error err = validateCredentials(request.ShellCredentials)) {
      const auto& creds = request.ShellCredentials;
      log("error", fmt::format("Shell-mode credential validation failed for session {}: {} (has_creds={}, "
                               "has_user={}, has_pass={})",
                               id, err, creds.has_value(), creds && !creds->Username.empty(),
                               creds && !creds->Password.empty()));
      co_return co_await fail(err);
    }
  }

  const std::weak_ptr<TunnelsFeature> weak = weak_from_this();
  auto choosing = ChooseSessionTransport(*transports_, *connector,
                                         {.sessionID = id,
                                          .jumpProxyURL = request.JumpProxyURL,
                                          .setupStart = setupStart,
                                          .createdAt = request.CreatedAt,
                                          .clock = clock_,
                                          .time = time_,
                                          .log = logSink(),
                                          .targetMismatch = [weak](std::string_view requiredURL) {
                                            if (auto self = weak.lock()) {
                                              self->sendPersistentTunnelTargetMismatch(requiredURL);
                                            }
                                          }});
  auto chosen = co_await std::move(choosing);
  if (!chosen.ok()) co_return co_await fail(chosen.error());
  const bool usedPersistentTunnel = chosen->persistent != nullptr;
  std::shared_ptr<StreamAcceptor> acceptor = chosen->transport.acceptor;
  std::shared_ptr<mtls::Tunnel> tunnel = chosen->transport.tunnel;

  std::shared_ptr<ssh::Server> sshServer;
  if (request.ShellMode) {
    auto getting = getOrCreateSSHServer(request);
    auto got = co_await std::move(getting);
    if (!got.ok()) {
      acceptor->Close();
      if (tunnel) tunnel->Close();
      if (usedPersistentTunnel) chosen->persistent->UnregisterSession(id);
      co_return co_await fail(Wrapf(got.error(), "failed to get SSH server"));
    }
    sshServer = *got;
  }

  auto session = std::make_shared<SessionTunnel>();
  session->SessionID = id;
  session->Protocol = request.Protocol;
  session->ShellMode = request.ShellMode;
  session->ShellCredentials = request.ShellCredentials;
  session->Target = request.Target;
  session->ExpiresAt = SessionExpiry(request, clock_->Now());
  session->StartedAt = clock_->Now();
  session->UserUuid = request.UserUuid;
  session->UserEmail = request.UserEmail;
  session->ClientIP = request.ClientIP;
  session->jumpProxyURL = request.JumpProxyURL;
  session->tunnelURL = tunnelURL;
  session->jwtToken = request.JWTToken;
  session->cancel = ctx_->Child();
  session->SetTransport(tunnel, usedPersistentTunnel);
  session->Acceptor = usedPersistentTunnel ? NewResilientAcceptor(acceptor, session, transports_) : acceptor;
  sessions_.Store(session);

  log("info",
      fmt::format(
          "Session started: id={} protocol={} shell_mode={} {}", id, session->Protocol, session->ShellMode,
          formatSessionActor(session->ShellCredentials, session->UserUuid, session->UserEmail, session->ClientIP)));
  const auto executor = co_await asio::this_coro::executor;
  if (sshServer) {
    tasks_.Spawn(executor, handleShellModeSession(shared_from_this(), session, sshServer));
  } else {
    tasks_.Spawn(executor, handleNormalSession(shared_from_this(), session));
  }
  co_return Error();
}

}  // namespace corvane::tunnels
