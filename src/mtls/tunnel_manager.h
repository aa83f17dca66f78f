#pragma once
// TunnelManager: makes one session's own connection to the jump proxy. It tells the jump
// proxy the agent is ready for the session, obtains a short-lived client certificate,
// and opens a mutually authenticated TLS connection to the tunnel port (through the
// outbound proxy when one is configured). One manager per session setup attempt.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "core/asio.h"
#include "core/error.h"
#include "core/time.h"
#include "core/time_source.h"
#include "mtls/client_certificate.h"
#include "mtls/tunnel.h"
#include "netproxy/proxy_config.h"
#include "sentry/sentry.h"

namespace corvane::httpclient {
class Client;
}
namespace corvane::rootcerts {
class TrustPool;
}
namespace corvane::appliance {
class Client;
}

namespace corvane::mtls {

struct SessionConnectResponse {
  bool Success = false;
  std::string SessionID;
  std::string Status;
  int64_t TunnelPort = 0;
  std::string Protocol;
  int64_t RemotePort = 0;
  std::string UserEmail;
};

class TunnelManager {
 public:
  // proxy may be null (no outbound proxy).
  static Result<std::shared_ptr<TunnelManager>> NewTunnelManager(std::string jumpProxyURL, std::string tunnelURL,
                                                                 std::string agentUUID, std::string jwtToken,
                                                                 std::optional<netproxy::ProxyConfig> proxy);

  Awaitable<Result<std::shared_ptr<Tunnel>>> EstablishTunnel(std::string sessionID);
  Awaitable<Result<SessionConnectResponse>> NotifySessionReady(std::string sessionID);
  Awaitable<Error> NotifySessionFailed(std::string sessionID, std::string reason);
  Awaitable<Error> VerifySessionWithAppliance(std::string sessionID);

  void SetApplianceClient(std::shared_ptr<appliance::Client> client) { applianceClient_ = std::move(client); }
  // The transaction of the session's set-up: every REST call of this manager becomes a
  // span of it, and the trace headers it sends name that trace. None: each call is a
  // trace of its own.
  void SetTrace(sentry::SpanPtr trace) { trace_ = std::move(trace); }
  void SetTimeSource(TimeSourcePtr time) { time_ = std::move(time); }
  void SetClock(std::shared_ptr<const Clock> clock) { clock_ = std::move(clock); }

  const std::string& JumpProxyURL() const { return jumpProxyURL_; }
  const std::string& JumpProxyTunnelURL() const { return jumpProxyTunnelURL_; }

 private:
  TunnelManager() = default;

  Awaitable<Result<SessionConnectResponse>> doSessionConnect(const std::string& sessionID);
  Awaitable<Error> requestCertificate(const std::string& sessionID);

  std::string jumpProxyURL_;
  std::string jumpProxyTunnelURL_;
  std::string agentUUID_;
  std::string jwtToken_;  // secret: never logged
  std::shared_ptr<httpclient::Client> httpClient_;
  std::shared_ptr<const rootcerts::TrustPool> caCertPool_;
  std::optional<netproxy::ProxyConfig> proxyConfig_;

  std::shared_mutex certMutex_;
  std::shared_ptr<const ClientCertificate> currentCert_;
  Time certExpiresAt_;

  std::shared_mutex tunnelsMutex_;
  std::map<std::string, std::shared_ptr<Tunnel>> activeTunnels_;

  std::shared_ptr<appliance::Client> applianceClient_;
  bool enableVerification_ = true;
  sentry::SpanPtr trace_;

  TimeSourcePtr time_ = DefaultTimeSource();
  std::shared_ptr<const Clock> clock_ = DefaultClock();
};

}  // namespace corvane::mtls
