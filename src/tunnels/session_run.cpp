// A running session: its task (dispatch by target type and protocol, then clean-up) and
// its clean-up. The streams themselves are served in session_streams.cpp.

#include <fmt/format.h>

#include "core/format.h"
#include "mtls/tunnel.h"
#include "tunnels/feature.h"
#include "tunnels/protocol.h"
#include "tunnels/session_helpers.h"
#include "tunnels/socks5_session.h"
#include "tunnels/web_proxy_session.h"

namespace corvane::tunnels {

// A fresh value built from the feature's members on each call, which the session's stream code
// then receives by value.
SessionServices TunnelsFeature::sessionServices() {
  return SessionServices{
      .fileServer = fileServer_, .clock = clock_, .log = logSink(), .proxies = proxies_, .kdcProxy = kkdcpHandler_};
}

// The web-proxy check on the target comes before the protocol, so such a target is served that way
// whatever its protocol. A protocol that does not parse maps to kNone and lands in the warning
// branch. Every branch falls through to the clean-up, so even an unsupported session has its
// acceptor closed and its record removed.
Awaitable<void> TunnelsFeature::handleNormalSession(std::shared_ptr<TunnelsFeature> self,
                                                    std::shared_ptr<SessionTunnel> session) {
  self->log("debug", fmt::format("Handling normal session {} (protocol: {})", session->SessionID, session->Protocol));
  const std::optional<SessionProtocol> protocol = ParseSessionProtocol(session->Protocol);
  const SessionService service = protocol ? ServiceFor(*protocol) : SessionService::kNone;
  const SessionTarget target = ResolveSessionTarget(protocol, session->Target);
  if (IsWebProxySession(session->Target)) {
    auto serving = HandleWebProxySession(self->sessionServices(), session);
    co_await std::move(serving);
  } else if (service == SessionService::kTCPForwarding) {
    auto serving = ServeTCPSession(self->sessionServices(), session, target.host, target.port);
    co_await std::move(serving);
  } else if (service == SessionService::kSOCKS5Proxy) {
    auto serving = HandleSOCKS5Session(self->sessionServices(), session, target.host, target.port);
    co_await std::move(serving);
  } else {
    self->log("warn", fmt::format("Unsupported protocol for session {}: {}", session->SessionID, session->Protocol));
  }
  co_await self->cleanupSessionTunnel(session);
}

// Waits for every stream task first, so all streams have ended before the acceptor and tunnel are
// closed. It then undoes the transport and drops the record; Remove leaves in place a record that
// is no longer this session's.
Awaitable<void> TunnelsFeature::cleanupSessionTunnel(std::shared_ptr<SessionTunnel> session) {
  const std::string& id = session->SessionID;
  log("debug", fmt::format("Cleaning up session tunnel {}", id));
  co_await session->wg.Wait();
  session->Acceptor->Close();
  if (auto tunnel = session->Tunnel()) tunnel->Close();
  // Read under the record's lock, since the accept task may have switched the session to its own
  // connection. When there is no persistent tunnel, there is nothing to unregister.
  if (session->UsedPersistentTunnel()) {
    if (auto persistent = persistentTunnel_->Get()) persistent->UnregisterSession(id);
  }
  sessions_.Remove(session);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().Since(session->StartedAt));
  log("info", fmt::format("Session ended: id={} protocol={} duration={} {}", id, session->Protocol, Dur(seconds),
                          FormatSessionActor(session->ShellCredentials, session->UserUuid, session->UserEmail,
                                             session->ClientIP)));
}

}  // namespace corvane::tunnels
