/*
 * Builds a session's tunnel to the jump proxy as a chain of awaited steps. On failure, each step
 * logs, reports the error under its own stage name and returns it wrapped, so the first failing
 * step ends the attempt. NewTunnelManager gathers the trust pool, REST client and settings once.
 * EstablishTunnel then optionally verifies the session, tells the jump proxy the session is ready,
 * and reuses or renews the shared client certificate under certMutex_. It then dials the tunnel
 * port directly or through the outbound proxy and records the tunnel in activeTunnels_ under
 * tunnelsMutex_.
 */
#include "mtls/tunnel_manager.h"

#include <fmt/format.h>

#include "core/format.h"
#include "logger/logger.h"
#include "mtls/dial_tunnel.h"
#include "mtls/reports.h"
#include "mtls/rest_client.h"
#include "rootcerts/rootcerts.h"

namespace corvane::mtls {

namespace {

using namespace std::chrono_literals;
using logger::LogDebugf;
using logger::LogErrorf;
using logger::LogInfof;
using logger::LogWarnf;

// A session certificate with less time left than this is replaced before connecting.
constexpr auto kSessionCertificateRenewBefore = 1h;

// Counts on the monotonic source, so the +Nms breadcrumb offsets are not skewed by wall-clock
// changes.
int64_t millisecondsSince(const TimeSource& time, MonotonicTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.MonotonicNow() - start).count();
}

// The per-session wording of what tuning the plain TCP connection did not achieve.
void logTuning(const SocketTuning& tuning, const std::string& sessionID) {
  // Each field is an error code that is set only when that setting failed; a clear code is logged
  // at debug level only.
  if (tuning.noDelay) {
    LogWarnf("[mTLS] Failed to set TCP_NODELAY for session {}: {}", sessionID, tuning.noDelay.message());
  } else {
    LogDebugf("[mTLS] TCP_NODELAY enabled for session {}", sessionID);
  }
  if (tuning.keepAlive) {
    LogWarnf("[mTLS] Failed to set TCP keepalive for session {}: {}", sessionID, tuning.keepAlive.message());
  } else if (tuning.keepAlivePeriod) {
    LogWarnf("[mTLS] Failed to set TCP keepalive period for session {}: {}", sessionID,
             tuning.keepAlivePeriod.message());
  }
}

// The failed step of the dial, logged, reported and wrapped with the texts of its phase.
Error dialFailure(const DialedTunnel& dialed, bool viaProxy, const std::string& address, const std::string& sessionID) {
  const Error& err = dialed.error;
  // Every failed dial is reported under the one stage establish_tunnel; only the log line and the
  // wrapping text tell the steps apart.
  ReportSessionError(err, sessionID, "establish_tunnel", {{"tunnel_type", "mtls"}});
  // Checked first, so a handshake that fails after a successful proxy dial gets the handshake
  // wording, not the proxy wording.
  if (dialed.failedStep == DialStep::Handshake) {
    LogErrorf("[mTLS] TLS handshake failed for session {}: {}", sessionID, err);
    return Wrapf(err, "TLS handshake failed");
  }
  if (viaProxy) {
    LogErrorf("[mTLS] Failed to establish connection through proxy to {} for session {}: {}", address, sessionID, err);
    return Wrapf(err, "failed to establish connection through proxy to {}", address);
  }
  LogErrorf("[mTLS] Failed to establish TCP connection to {} for session {}: {}", address, sessionID, err);
  return Wrapf(err, "failed to establish TCP connection to {}", address);
}

}  // namespace

// The trust pool and REST client are built before the manager, so a failure in either returns an
// error and no manager exists.
Result<std::shared_ptr<TunnelManager>> TunnelManager::NewTunnelManager(std::string jumpProxyURL, std::string tunnelURL,
                                                                       std::string agentUUID, std::string jwtToken,
                                                                       std::optional<netproxy::ProxyConfig> proxy) {
  auto pool = rootcerts::GetCACertPoolWithSystemCAs();
  if (!pool.ok()) return Wrapf(pool.error(), "failed to load CA certificates");
  auto client = NewJumpProxyRESTClient(proxy ? &*proxy : nullptr, RESTClientOwner::SessionTunnel, TLS1_2_VERSION);
  if (!client.ok()) return client.error();

  // The constructor is private and std::make_shared cannot reach it, so the manager is built with
  // new.
  auto manager = std::shared_ptr<TunnelManager>(new TunnelManager());
  // An empty tunnelURL falls back to the API URL; this must run before jumpProxyURL is moved
  // below, or it would copy a moved-from string.
  manager->jumpProxyTunnelURL_ = tunnelURL.empty() ? jumpProxyURL : std::move(tunnelURL);
  manager->jumpProxyURL_ = std::move(jumpProxyURL);
  manager->agentUUID_ = std::move(agentUUID);
  manager->jwtToken_ = std::move(jwtToken);
  manager->httpClient_ = std::move(*client);
  manager->caCertPool_ = std::move(*pool);
  manager->proxyConfig_ = std::move(proxy);
  return manager;
}

// The steps run in order: the ready response supplies the tunnel port and user email used later,
// and the certificate must be in place before dialing. start is read once so every breadcrumb
// offset counts from the start of the attempt.
Awaitable<Result<std::shared_ptr<Tunnel>>> TunnelManager::EstablishTunnel(std::string sessionID) {
  LogInfof("[mTLS] Establishing tunnel for session {} (api: {}, tunnel: {})", sessionID, jumpProxyURL_,
           jumpProxyTunnelURL_);
  const auto start = time_->MonotonicNow();
  SessionBreadcrumb(fmt::format("EstablishTunnel start session={}", sessionID));

  // Runs only when verification is enabled and an appliance client was given through
  // SetApplianceClient; otherwise the attempt goes straight to notifying the jump proxy.
  if (enableVerification_ && applianceClient_) {
    LogDebugf("[mTLS] Verifying session {} with appliance", sessionID);
    auto verifying = VerifySessionWithAppliance(sessionID);
    if (Error err = co_await std::move(verifying)) {
      LogErrorf("[mTLS] Session verification failed for {}: {}", sessionID, err);
      ReportSessionError(err, sessionID, "session_verification");
      co_return Wrapf(err, "session verification failed");
    }
    SessionBreadcrumb(fmt::format("session verified +{}ms", millisecondsSince(*time_, start)));
    LogInfof("[mTLS] Session {} verified with appliance before tunnel establishment", sessionID);
  }

  LogDebugf("[mTLS] Notifying jump-proxy {} that session {} is ready", jumpProxyURL_, sessionID);
  auto notifying = NotifySessionReady(sessionID);
  auto ready = co_await std::move(notifying);
  if (!ready.ok()) {
    LogErrorf("[mTLS] Failed to notify session ready for {}: {}", sessionID, ready.error());
    ReportSessionError(ready.error(), sessionID, "notify_session_ready");
    co_return Wrapf(ready.error(), "failed to notify session ready");
  }
  SessionBreadcrumb(fmt::format("session connect notified +{}ms", millisecondsSince(*time_, start)));
  LogInfof("[mTLS] Session {} ready on jump-proxy (protocol: {}, port: {})", sessionID, ready->Protocol,
           ready->RemotePort);

  auto host = TunnelHostName(jumpProxyTunnelURL_);
  if (!host.ok()) {
    LogErrorf("[mTLS] Failed to parse jump-proxy tunnel URL {}: {}", jumpProxyTunnelURL_, host.error());
    ReportSessionError(host.error(), sessionID, "parse_tunnel_url");
    co_return Wrapf(host.error(), "failed to parse jump-proxy tunnel URL");
  }
  const int64_t port = ready->TunnelPort == 0 ? 443 : ready->TunnelPort;
  const std::string address = JoinHostPort(*host, std::to_string(port));

  bool needCertificate = false;
  std::chrono::nanoseconds remaining{};
  {
    // A missing certificate, or one with under an hour left, triggers a request. The lock is
    // released before that await, so it is never held across a suspension.
    std::shared_lock lock(certMutex_);
    remaining = certExpiresAt_.Since(clock_->Now());
    needCertificate = !currentCert_ || remaining < kSessionCertificateRenewBefore;
  }
  if (needCertificate) {
    LogInfof("[mTLS] Requesting new certificate for session {} (current cert expires in: {})", sessionID,
             Dur(remaining));
    auto requesting = requestCertificate(sessionID);
    if (Error err = co_await std::move(requesting)) {
      LogErrorf("[mTLS] Failed to request certificate for {}: {}", sessionID, err);
      ReportSessionError(err, sessionID, "cert_request");
      co_return Wrapf(err, "failed to request certificate");
    }
    SessionBreadcrumb(fmt::format("cert obtained +{}ms", millisecondsSince(*time_, start)));
    LogInfof("[mTLS] Certificate obtained for session {}", sessionID);
  } else {
    LogDebugf("[mTLS] Using existing certificate for session {} (expires in: {})", sessionID, Dur(remaining));
  }

  TunnelTLSConfig tls;
  {
    // Reads the certificate again rather than reusing the earlier check, so the dial uses whatever
    // is current after the request step.
    std::shared_lock lock(certMutex_);
    tls.certificate = currentCert_;
  }
  if (!tls.certificate) {
    LogErrorf("[mTLS] No valid certificate available for session {}", sessionID);
    ReportSessionError(Errorf("no valid certificate available for session {}", sessionID), sessionID,
                       "cert_validation");
    co_return Error::New("no valid certificate available");
  }
  tls.roots = caCertPool_;
  tls.serverName = *host;

  LogInfof("[mTLS] Connecting to jump-proxy {} for session {}", address, sessionID);
  // The callbacks hold their own copies of sessionID and address rather than referring to this
  // coroutine's locals.
  TunnelDial dial{.address = address,
                  .proxy = proxyConfig_,
                  .tls = std::move(tls),
                  .tuned = [sessionID](const SocketTuning& tuning) { logTuning(tuning, sessionID); },
                  .throughProxy =
                      [address, sessionID] {
                        LogInfof("[mTLS] Connected to jump-proxy {} through proxy for session {}", address, sessionID);
                      }};
  // Taken before dial is moved into DialTunnel, because dialFailure needs it afterwards to choose
  // its wording.
  const bool viaProxy = UsesProxy(dial);
  auto dialing = DialTunnel(std::move(dial));
  DialedTunnel dialed = co_await std::move(dialing);
  if (!dialed.connection) co_return dialFailure(dialed, viaProxy, address, sessionID);
  auto& connection = dialed.connection;

  SessionBreadcrumb(fmt::format("mTLS established +{}ms", millisecondsSince(*time_, start)));
  LogInfof("[mTLS] TLS handshake successful for session {}: version=0x{:04x}, cipher=0x{:04x}, negotiated_protocol={}",
           sessionID, connection->facts.version, connection->facts.cipher, connection->facts.negotiatedProtocol);
  auto tunnel = std::make_shared<Tunnel>();
  tunnel->SessionID = sessionID;
  tunnel->UserEmail = ready->UserEmail;
  tunnel->conn = std::move(connection->stream);
  tunnel->createdAt = clock_->Now();
  {
    std::unique_lock lock(tunnelsMutex_);
    // A second tunnel for the same session ID replaces the earlier map entry.
    activeTunnels_[sessionID] = tunnel;
  }
  LogInfof("[mTLS] Tunnel established for session {} (user: {}) to jump-proxy {} (pure TCP, no handshake)", sessionID,
           tunnel->UserEmail, address);
  co_return tunnel;
}

}  // namespace corvane::mtls
