#pragma once
// PersistentAgentTunnel: the agent's one long-lived mutual-TLS connection to a jump
// proxy. The jump proxy opens multiplexed streams on it, each starting with a session
// routing header; the tunnel hands every stream to the acceptor registered for its name
// (remote-access sessions, permanent tunnels, and its own web-proxy endpoint). The agent
// can open streams towards the jump proxy the same way (OpenStream).
//
// The tunnel obtains its own client certificate with the agent's JWT, reconnects with
// throttling and exponential back-off, and reports every state change through the
// status callback: "connected", "disconnected", "reconnecting", "throttled", "exhausted",
// "jwt_expired", "stopped".
//
// All of its work runs on a strand of its own; the public operations may be called from
// any executor.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio.h"
#include "core/cancel_scope.h"
#include "core/error.h"
#include "core/stream_acceptor.h"
#include "core/task_group.h"
#include "core/time.h"
#include "core/time_source.h"
#include "mtls/client_certificate.h"
#include "mtls/session_stream_router.h"
#include "netproxy/proxy_config.h"

namespace corvane::httpclient {
class Client;
}
namespace corvane::rootcerts {
class TrustPool;
}
namespace corvane::yamux {
class Session;
}

namespace corvane::mtls {

struct PersistentTunnelOptions {
  std::string AgentUUID;
  std::string JumpProxyURL;
  std::string JumpProxyTunnelURL;  // empty: the jump-proxy URL
  std::string JWTToken;            // secret: never logged
  std::optional<netproxy::ProxyConfig> Proxy;
};

// The answer of the persistent-connect call.
struct PersistentConnectResponse {
  bool Success = false;
  std::string AgentUUID;
  std::string Certificate;
  std::string PrivateKey;  // secret: never logged
  int64_t ExpiresAt = 0;   // Unix seconds
  int64_t TunnelPort = 0;
  std::string ErrorText;  // "error": why it was refused
};

class PersistentAgentTunnel : public std::enable_shared_from_this<PersistentAgentTunnel> {
 public:
  using StatusCallback = std::function<void(std::string_view state)>;

  static constexpr int kMaxReconnectAttempts = 10;

  // Not connected yet. Fails with "failed to load CA certificates: ..." when the
  // jump-proxy trust pool cannot be built.
  static Result<std::shared_ptr<PersistentAgentTunnel>> NewPersistentAgentTunnel(const asio::any_io_executor& executor,
                                                                                 PersistentTunnelOptions options);
  ~PersistentAgentTunnel();

  // Set these before Start.
  void SetStatusCallback(StatusCallback callback) { statusCallback_ = std::move(callback); }
  void SetTimeSource(TimeSourcePtr time) { time_ = std::move(time); }
  void SetClock(std::shared_ptr<const Clock> clock) { clock_ = std::move(clock); }

  // Connects, or leaves the first connection to the reconnection loop; never fails.
  Awaitable<Error> Start();
  // Idempotent: closes every router and the connection, waits for the tunnel's tasks.
  Awaitable<void> Stop();
  // Later certificate requests use token; the current connection is kept.
  void UpdateJWTToken(std::string token);

  // True while the current multiplexed session is live.
  bool HasLiveSession() const;
  const std::string& JumpProxyURL() const { return jumpProxyURL_; }

  // The acceptor of the streams routed to name (the existing one while it stays
  // registered; a closed one once the tunnel is stopped).
  std::shared_ptr<StreamAcceptor> RegisterSession(const std::string& name);
  // Closes and forgets name's router; nothing for an unknown name.
  void UnregisterSession(const std::string& name);
  // A stream to the jump proxy that starts with name's routing header.
  Awaitable<Result<Stream>> OpenStream(std::string name);

  // Every registered router's counters, by name.
  std::map<std::string, RouterCounters> RouterFigures() const;

  // The wait before reconnection attempt number attempt (1-based), before jitter:
  // none for the first, then 2 s doubling per attempt, at most 300 s.
  static std::chrono::nanoseconds BaseReconnectDelay(int attempt);

 private:
  // A failing accept is retried after this pause, so a loop does not spin while the
  // condition lasts.
  static constexpr std::chrono::milliseconds kAcceptRetry{100};

  using SessionPtr = std::shared_ptr<yamux::Session>;

  explicit PersistentAgentTunnel(const asio::any_io_executor& executor);

  // Connection and certificate.
  Awaitable<Result<SessionPtr>> connect();
  // connect, given up as soon as the tunnel stops: a stop never waits out the limits of
  // a REST call, a dial and a handshake to an unresponsive jump proxy.
  Awaitable<Result<SessionPtr>> connectUnlessStopped();
  Awaitable<Error> ensureCertificate();
  Awaitable<Result<PersistentConnectResponse>> requestPersistentCert();
  SessionPtr liveSession() const;

  // Tasks.
  Awaitable<Error> start();
  Awaitable<void> stop();
  static Awaitable<void> monitor(std::shared_ptr<PersistentAgentTunnel> self, SessionPtr session);
  static Awaitable<void> reconnectLoop(std::shared_ptr<PersistentAgentTunnel> self);
  Awaitable<void> reconnectCycle();
  static Awaitable<void> dispatchStreams(std::shared_ptr<PersistentAgentTunnel> self);
  static Awaitable<void> routeStream(std::shared_ptr<PersistentAgentTunnel> self, Stream stream);
  static Awaitable<void> webProxyLoop(std::shared_ptr<PersistentAgentTunnel> self,
                                      std::shared_ptr<StreamAcceptor> acceptor);
  static Awaitable<void> serveWebProxyStream(std::shared_ptr<PersistentAgentTunnel> self, Stream stream);
  Awaitable<Result<Stream>> openStream(std::string name);

  // Waits d unless the tunnel stops first; false when it stopped.
  Awaitable<bool> sleepUnlessStopped(std::chrono::nanoseconds d);
  void requestReconnect();
  void report(std::string_view state) const;
  void startMonitor(SessionPtr session);

  asio::any_io_executor strand_;
  std::string agentUUID_;
  std::string jumpProxyURL_;
  std::string tunnelURL_;
  mutable std::shared_mutex jwtMu_;
  std::string jwtToken_;  // secret: never logged
  std::optional<netproxy::ProxyConfig> proxyConfig_;
  std::shared_ptr<httpclient::Client> httpClient_;
  std::shared_ptr<const rootcerts::TrustPool> caCertPool_;

  mutable std::shared_mutex certMu_;
  std::shared_ptr<const ClientCertificate> cert_;
  Time certExpiresAt_;
  int64_t tunnelPort_ = 0;

  mutable std::shared_mutex connMu_;
  SessionPtr yamuxSession_;

  mutable std::shared_mutex sessionRoutersMu_;
  std::map<std::string, std::shared_ptr<SessionStreamRouter>> sessionRouters_;

  std::atomic<bool> running_{true};
  CancelScopePtr stopScope_ = CancelScope::New();
  TaskGroup backgroundTasks_;  // monitors, reconnection loop, dispatcher, web-proxy loop
  TaskGroup streamTasks_;      // deliveries and web-proxy streams
  std::shared_ptr<asio::experimental::concurrent_channel<void(ErrorCode)>> reconnectRequests_;

  std::mutex recentReconnectsMu_;
  std::vector<std::chrono::steady_clock::time_point> recentReconnects_;

  StatusCallback statusCallback_;
  TimeSourcePtr time_ = DefaultTimeSource();
  std::shared_ptr<const Clock> clock_ = DefaultClock();
};

}  // namespace corvane::mtls
