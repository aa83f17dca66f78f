#include "mtls/tunnel_manager.h"

#include <fmt/format.h>

#include "core/format.h"
#include "core/socket_stream.h"
#include "logger/logger.h"
#include "mtls/reports.h"
#include "mtls/rest_client.h"
#include "mtls/tunnel_tls.h"
#include "netproxy/dial.h"
#include "rootcerts/rootcerts.h"

namespace corvane::mtls {

namespace {

using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;
using logger::LogDebugf;
using logger::LogErrorf;
using logger::LogInfof;
using logger::LogWarnf;

constexpr auto kCertificateReuseMargin = 1h;
constexpr auto kKeepAlivePeriod = 30s;
// The part of the setup that waits on the network without a REST client's own limit:
// TCP connect (direct or through the proxy) and the TLS handshake together.
constexpr auto kConnectLimit = 30s;

int64_t millisecondsSince(const TimeSource& time, MonotonicTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.MonotonicNow() - start).count();
}

// Nagle off and keep-alive on for a plain TCP path to the jump proxy or to the proxy.
void tunePlainTCP(asio::ip::tcp::socket& socket, const std::string& sessionID) {
  ErrorCode ec;
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) {
    LogWarnf("[mTLS] Failed to set TCP_NODELAY for session {}: {}", sessionID, ec.message());
  } else {
    LogDebugf("[mTLS] TCP_NODELAY enabled for session {}", sessionID);
  }
  if (ErrorCode keepAlive = SetKeepAlive(socket)) {
    LogWarnf("[mTLS] Failed to set TCP keepalive for session {}: {}", sessionID, keepAlive.message());
  } else if (ErrorCode period = SetKeepAlivePeriod(socket, kKeepAlivePeriod)) {
    LogWarnf("[mTLS] Failed to set TCP keepalive period for session {}: {}", sessionID, period.message());
  }
}

struct DialOutcome {
  std::optional<TLSConnection> connection;
  Error error;
};

// The failure of an operation cut short by the connect limit reads as a timeout.
Awaitable<Error> timeoutIfCancelled(Error err) {
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    co_return Error::FromCode(make_error_code(StreamErrc::timeout));
  co_return err;
}

// Dial (direct or through the proxy) and handshake; every failure is logged, reported
// and wrapped here, with the texts of its phase.
Awaitable<void> dialAndHandshake(std::string address, std::optional<netproxy::ProxyConfig> proxy, TunnelTLSConfig tls,
                                 std::string sessionID, DialOutcome& out) {
  // Cut short by the limit, the operations below complete with errors instead of throwing.
  co_await asio::this_coro::throw_if_cancelled(false);
  const std::map<std::string, std::string> tag = {{"tunnel_type", "mtls"}};
  Result<TLSConnection> connection = Error();
  if (proxy && !proxy->URL.empty()) {
    netproxy::SocketTuner tune = [sessionID](asio::ip::tcp::socket& socket) { tunePlainTCP(socket, sessionID); };
    auto path = co_await netproxy::dialThroughProxy(&*proxy, address, std::move(tune));
    if (!path.ok()) {
      const Error err = co_await timeoutIfCancelled(path.error());
      ReportSessionError(err, sessionID, "establish_tunnel", tag);
      LogErrorf("[mTLS] Failed to establish connection through proxy to {} for session {}: {}", address, sessionID,
                err);
      out.error = Wrapf(err, "failed to establish connection through proxy to {}", address);
      co_return;
    }
    LogInfof("[mTLS] Connected to jump-proxy {} through proxy for session {}", address, sessionID);
    connection = co_await HandshakeTunnelTLS(std::move(*path), tls);
  } else {
    auto socket = co_await DialTCP(address);
    if (!socket.ok()) {
      const Error err = co_await timeoutIfCancelled(socket.error());
      ReportSessionError(err, sessionID, "establish_tunnel", tag);
      LogErrorf("[mTLS] Failed to establish TCP connection to {} for session {}: {}", address, sessionID, err);
      out.error = Wrapf(err, "failed to establish TCP connection to {}", address);
      co_return;
    }
    tunePlainTCP(*socket, sessionID);
    connection = co_await HandshakeTunnelTLS(std::move(*socket), tls);
  }
  if (!connection.ok()) {
    const Error err = co_await timeoutIfCancelled(connection.error());
    ReportSessionError(err, sessionID, "establish_tunnel", tag);
    LogErrorf("[mTLS] TLS handshake failed for session {}: {}", sessionID, err);
    out.error = Wrapf(err, "TLS handshake failed");
    co_return;
  }
  out.connection = std::move(*connection);
}

}  // namespace

Result<std::shared_ptr<TunnelManager>> TunnelManager::NewTunnelManager(std::string jumpProxyURL, std::string tunnelURL,
                                                                       std::string agentUUID, std::string jwtToken,
                                                                       std::optional<netproxy::ProxyConfig> proxy) {
  auto pool = rootcerts::GetCACertPoolWithSystemCAs();
  if (!pool.ok()) return Wrapf(pool.error(), "failed to load CA certificates");
  auto client = NewJumpProxyRESTClient(proxy ? &*proxy : nullptr, RESTClientOwner::SessionTunnel, TLS1_2_VERSION);
  if (!client.ok()) return client.error();

  auto manager = std::shared_ptr<TunnelManager>(new TunnelManager());
  manager->jumpProxyTunnelURL_ = tunnelURL.empty() ? jumpProxyURL : std::move(tunnelURL);
  manager->jumpProxyURL_ = std::move(jumpProxyURL);
  manager->agentUUID_ = std::move(agentUUID);
  manager->jwtToken_ = std::move(jwtToken);
  manager->httpClient_ = std::move(*client);
  manager->caCertPool_ = std::move(*pool);
  manager->proxyConfig_ = std::move(proxy);
  return manager;
}

Awaitable<Result<std::shared_ptr<Tunnel>>> TunnelManager::EstablishTunnel(std::string sessionID) {
  LogInfof("[mTLS] Establishing tunnel for session {} (api: {}, tunnel: {})", sessionID, jumpProxyURL_,
           jumpProxyTunnelURL_);
  const auto start = time_->MonotonicNow();
  SessionBreadcrumb(fmt::format("EstablishTunnel start session={}", sessionID));

  if (enableVerification_ && applianceClient_) {
    LogDebugf("[mTLS] Verifying session {} with appliance", sessionID);
    if (Error err = co_await verifySessionWithAppliance(sessionID)) {
      LogErrorf("[mTLS] Session verification failed for {}: {}", sessionID, err);
      ReportSessionError(err, sessionID, "session_verification");
      co_return Wrapf(err, "session verification failed");
    }
    SessionBreadcrumb(fmt::format("session verified +{}ms", millisecondsSince(*time_, start)));
    LogInfof("[mTLS] Session {} verified with appliance before tunnel establishment", sessionID);
  }

  LogDebugf("[mTLS] Notifying jump-proxy {} that session {} is ready", jumpProxyURL_, sessionID);
  auto ready = co_await notifySessionReady(sessionID);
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
    std::shared_lock lock(certMutex_);
    remaining = certExpiresAt_.Since(clock_->Now());
    needCertificate = !currentCert_ || remaining < kCertificateReuseMargin;
  }
  if (needCertificate) {
    LogInfof("[mTLS] Requesting new certificate for session {} (current cert expires in: {})", sessionID,
             Dur(remaining));
    if (Error err = co_await requestCertificate(sessionID)) {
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
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer limit(executor, kConnectLimit);
  DialOutcome dialed;
  co_await (dialAndHandshake(address, proxyConfig_, tls, sessionID, dialed) || limit.async_wait(kUseAwaitableTuple));
  if (!dialed.connection) co_return dialed.error;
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
    activeTunnels_[sessionID] = tunnel;
  }
  LogInfof("[mTLS] Tunnel established for session {} (user: {}) to jump-proxy {} (pure TCP, no handshake)", sessionID,
           tunnel->UserEmail, address);
  co_return tunnel;
}

}  // namespace corvane::mtls
