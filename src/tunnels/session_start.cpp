/*
 * Start runs Check, reserves the ID, then runs establish inside a tracing transaction, and gives
 * the ID back when establish returns an error. establish first makes the session's connector; from
 * then on every failure goes through fail, which reports it to the jump proxy before returning it.
 * It then checks shell credentials, picks the transport and fetches the SSH server in shell mode.
 * Last it builds and stores the record, and only then hands it to runSession.
 */
#include "tunnels/session_start.h"

#include <fmt/format.h>

#include "mtls/tunnel.h"
#include "sentry/sentry.h"
#include "tunnels/resilient_acceptor.h"
#include "tunnels/session_helpers.h"
#include "tunnels/transport_choice.h"
#include "tunnels/validate.h"

namespace corvane::tunnels {

namespace {

// Upper bound on the token's size in bytes: a token of 8192 passes, one of 8193 fails.
constexpr std::size_t kMaxJWT = 8192;

}  // namespace

// Checks run in order and the first error is returned, so a request with both a bad ID and no
// token reports only the ID. An empty TunnelURL, Protocol or TargetConfig skips its check, while
// an empty configured agent UUID rejects every request.
Error SessionStarter::Check(const SessionTunnelRequest& r) const {
  if (Error err = ValidateSessionID(r.SessionID)) return err;
  if (Error err = ValidateURL(r.JumpProxyURL, "jump proxy URL")) return err;
  if (!r.TunnelURL.empty()) {
    if (Error err = ValidateURL(r.TunnelURL, "tunnel URL")) return err;
  }
  if (r.JWTToken.empty()) return Error::New("JWT token is required");
  if (r.JWTToken.size() > kMaxJWT) return Error::New("JWT token too long");
  if (!r.Protocol.empty()) {
    if (Error err = ValidateProtocol(r.Protocol)) return err;
  }
  if (r.TTL < 1) return Errorf("invalid session TTL {}", r.TTL);
  if (r.CreatedAt.IsZero()) return Error::New("created_at is required");
  if (!r.Target || r.Target->TargetID.empty()) return Error::New("invalid session: missing target ID");
  const std::string& agentUUID = deps_.agentUUID;
  if (agentUUID.empty()) return Error::New("agent UUID not configured");
  // Exact string comparison: any difference in the target ID is a mismatch.
  if (r.Target->TargetID != agentUUID) {
    return Errorf("session target mismatch: expected agent {}, got {}", agentUUID, r.Target->TargetID);
  }
  if (!deps_.verificationConfigured) return Error::New("session verification not properly configured");
  if (Error err = ValidatePort(r.Target->Port)) return Wrapf(err, "invalid target port");
  if (const auto& config = r.Target->TargetConfig) {
    if (Error err = ValidateTargetHost(config->TargetHost)) return Wrapf(err, "invalid target host");
    if (Error err = ValidatePort(config->TargetPort)) return Wrapf(err, "invalid target config port");
  }
  return {};
}

Awaitable<Error> SessionStarter::Start(SessionTunnelRequest request) {
  // Taken before the checks and the reservation, so the set-up start handed to the transport
  // choice includes them.
  const auto setupStart = deps_.time->MonotonicNow();
  const auto& creds = request.ShellCredentials;
  const LogSink& log = deps_.log;
  log("debug",
      fmt::format("startSessionTunnel: session={} protocol={} shell_mode={} has_shell_creds={} has_shell_user={} "
                  "has_shell_pass={} target_id={} ttl={}",
                  request.SessionID, request.Protocol, request.ShellMode, creds.has_value(),
                  creds && !creds->Username.empty(), creds && !creds->Password.empty(),
                  request.Target ? request.Target->TargetID : "", request.TTL));
  // Runs before Reserve and before any connector exists, so a rejected request holds no ID and the
  // jump proxy is not told.
  if (Error err = Check(request)) co_return err;

  const std::string id = request.SessionID;
  // A live or reserved ID fails here, before the transaction starts, and this call then has no
  // reservation to release.
  if (Error err = deps_.sessions->Reserve(id)) co_return err;
  auto transaction = sentry::StartTransaction(nullptr, "session.establish", "tunnel.session");
  transaction->SetTag("session_id", id);
  transaction->SetTag("protocol", request.Protocol);
  auto establishing = establish(std::move(request), setupStart, transaction);
  const Error result = co_await std::move(establishing);
  // Any error from establish marks the transaction internal_error, including a request refused
  // there, such as one with bad shell credentials.
  transaction->SetStatus(result ? "internal_error" : "ok");
  transaction->Finish();
  // A failed setup gives its ID back (the record replaced the reservation otherwise).
  if (result) deps_.sessions->Release(id);
  co_return result;
}

Awaitable<Error> SessionStarter::establish(SessionTunnelRequest request, MonotonicTime setupStart,
                                           sentry::SpanPtr trace) {
  const std::string id = request.SessionID;
  const LogSink& log = deps_.log;
  SessionTransports& transports = *deps_.transports;
  log("debug", fmt::format("Starting session tunnel {} (protocol: {}, shell_mode: {})", id, request.Protocol,
                           request.ShellMode));
  // An empty tunnel URL falls back to the jump proxy URL; the URL chosen goes to the connector and
  // into the record.
  const std::string tunnelURL = request.TunnelURL.empty() ? request.JumpProxyURL : request.TunnelURL;
  auto created = transports.Connector({.sessionID = id,
                                       .jumpProxyURL = request.JumpProxyURL,
                                       .tunnelURL = tunnelURL,
                                       .targetID = request.Target->TargetID,
                                       .jwtToken = request.JWTToken,
                                       .trace = std::move(trace)});
  // No connector exists yet, so this failure is returned without telling the jump proxy.
  if (!created.ok()) co_return Wrapf(created.error(), "failed to create tunnel manager");
  const std::shared_ptr<SessionConnector> connector = std::move(*created);

  // From here on the jump proxy hears of every failure.
  // Each call named first: GCC 12 destroys temporaries of a co_await expression twice.
  auto fail = [&](Error err) -> Awaitable<Error> {
    // fail captures establish's locals by reference and is only awaited inside establish. A failed
    // report is only logged; the caller always gets the original error.
    auto reporting = connector->NotifyFailed(err.Text());
    const Error reported = co_await std::move(reporting);
    if (reported) {
      log("warn", fmt::format("Failed to report session {} preparation failure to jump-proxy: {} (original reason: {})",
                              id, reported, err.Text()));
    }
    co_return err;
  };

  // Shell credentials are checked only in shell mode, and after the connector exists, so the jump
  // proxy hears of a rejection.
  if (request.ShellMode) {
    if (Error err = ValidateCredentials(request.ShellCredentials)) {
      const auto& creds = request.ShellCredentials;
      log("error", fmt::format("Shell-mode credential validation failed for session {}: {} (has_creds={}, "
                               "has_user={}, has_pass={})",
                               id, err, creds.has_value(), creds && !creds->Username.empty(),
                               creds && !creds->Password.empty()));
      auto failing = fail(err);
      co_return co_await std::move(failing);
    }
  }

  auto choosing = ChooseSessionTransport(transports, *connector,
                                         {.sessionID = id,
                                          .jumpProxyURL = request.JumpProxyURL,
                                          .setupStart = setupStart,
                                          .createdAt = request.CreatedAt,
                                          .clock = deps_.clock,
                                          .time = deps_.time,
                                          .log = log,
                                          .targetMismatch = deps_.targetMismatch});
  auto chosen = co_await std::move(choosing);
  if (!chosen.ok()) {
    auto failing = fail(chosen.error());
    co_return co_await std::move(failing);
  }
  // A persistent route in the result marks a session riding the persistent tunnel, whose transport
  // then has no tunnel of its own.
  const bool usedPersistentTunnel = chosen->persistent != nullptr;
  std::shared_ptr<StreamAcceptor> acceptor = chosen->transport.acceptor;
  std::shared_ptr<mtls::Tunnel> tunnel = chosen->transport.tunnel;

  std::shared_ptr<ssh::Server> sshServer;
  if (request.ShellMode) {
    auto getting = deps_.sshServerFor(request);
    auto got = co_await std::move(getting);
    // The transport is already set up here, so this path undoes it by hand: the acceptor is
    // closed, the session's own tunnel is closed and the persistent registration is removed.
    if (!got.ok()) {
      acceptor->Close();
      if (tunnel) tunnel->Close();
      if (usedPersistentTunnel) chosen->persistent->UnregisterSession(id);
      auto failing = fail(Wrapf(got.error(), "failed to get SSH server"));
      co_return co_await std::move(failing);
    }
    sshServer = *got;
  }

  auto session = std::make_shared<SessionTunnel>();
  session->SessionID = id;
  session->Protocol = request.Protocol;
  session->ShellMode = request.ShellMode;
  session->ShellCredentials = request.ShellCredentials;
  session->Target = request.Target;
  // Expiry and start time read the clock separately, so the two can differ by the time between the
  // reads.
  session->ExpiresAt = SessionExpiry(request, deps_.clock->Now());
  session->StartedAt = deps_.clock->Now();
  session->UserUuid = request.UserUuid;
  session->UserEmail = request.UserEmail;
  session->ClientIP = request.ClientIP;
  session->jumpProxyURL = request.JumpProxyURL;
  session->tunnelURL = tunnelURL;
  session->jwtToken = request.JWTToken;
  session->cancel = deps_.parent->Child();
  // Transport and acceptor are set before Store, while no other task can see the record.
  session->SetTransport(tunnel, usedPersistentTunnel);
  // Only a session on the persistent tunnel gets the resilient wrapper, which is handed the
  // session and the transports; a session on its own tunnel uses its acceptor directly.
  session->Acceptor = usedPersistentTunnel ? NewResilientAcceptor(acceptor, session, deps_.transports) : acceptor;
  // Store comes before runSession so the task's clean-up finds the record to remove. Stored
  // afterwards, a session that ended at once would leave its record behind.
  deps_.sessions->Store(session);

  log("info",
      fmt::format(
          "Session started: id={} protocol={} shell_mode={} {}", id, session->Protocol, session->ShellMode,
          FormatSessionActor(session->ShellCredentials, session->UserUuid, session->UserEmail, session->ClientIP)));
  // Success returns as soon as the task is started; the session keeps running after Start
  // completes.
  const auto executor = co_await asio::this_coro::executor;
  deps_.runSession(executor, std::move(session), std::move(sshServer));
  co_return Error();
}

}  // namespace corvane::tunnels
