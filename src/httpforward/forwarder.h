#pragma once
// HTTP forwarding of a web-proxy session: an HTTP/1.1 server on the session's streams
// (each stream one client connection with keep-alive) that forwards every request to
// one target origin through a reverse proxy, and relays WebSocket upgrades as raw bytes.
//
// Life of a stream: Serve accepts it from the listener and serves it in a task of its
// own: request heads are read under a size and time limit, rewritten (Host, proxy and
// hop-by-hop headers, X-Forwarded-For) and sent to the target on a pooled connection;
// bodies stream through a fixed buffer in both directions. An upgrade to WebSocket
// dials the target afresh, writes the request, and from then on copies bytes both ways.
// A shutdown (cancellation or expiry) closes idle connections at once and gives active
// ones 5 s before they are closed too.

#include <chrono>
#include <memory>
#include <string>

#include "core/cancel_scope.h"
#include "core/stream.h"
#include "core/task_group.h"
#include "httpforward/listener.h"
#include "httpforward/transport.h"

namespace corvane::httpforward {

inline constexpr std::chrono::seconds kServerReadTimeout{60};
inline constexpr std::chrono::seconds kServerWriteTimeout{60};
inline constexpr std::chrono::seconds kServerIdleTimeout{120};
inline constexpr std::chrono::seconds kShutdownGrace{5};
inline constexpr std::size_t kMaxHeaderBytes = 1 << 20;
inline constexpr const char* kInsecureTLSVariable = "CORVANE_ALLOW_INSECURE_WEB_PROXY_TLS";

struct Config {
  std::string SessionID;
  std::string TargetHost;
  int TargetPort = 0;
  std::string TargetScheme;   // "http", "https", or empty for "http"
  std::string ProxyHostname;  // for the session's start line only
};

// CORVANE_ALLOW_INSECURE_WEB_PROXY_TLS trimmed and lower-cased is "1", "true" or "yes".
bool AllowInsecureWebProxyTLS();

class Forwarder : public std::enable_shared_from_this<Forwarder> {
 public:
  // Checks the configuration ("target host is required", "target port must be
  // positive", "target scheme must be http or https") and builds the forwarder.
  static Result<std::shared_ptr<Forwarder>> NewForwarder(Config config);

  // Serves the listener's streams until ctx is cancelled (success, after the graceful
  // shutdown) or the listener fails (its error, after the same shutdown). The shutdown
  // ends by closing the listener, which must end its pending accept (a listener that
  // owns its source closes it); every task of the server has ended when Serve returns.
  Awaitable<Error> Serve(CancelScopePtr ctx, YamuxListener& listener);

  // Serves one client connection to its end and closes it. shutdown closes it when it is
  // idle (or at once when already cancelled); force closes it whatever it is doing.
  Awaitable<void> ServeConnection(Stream client, CancelScopePtr shutdown, CancelScopePtr force);

  // The target origin as a URL: "http://10.0.0.5:8080".
  const std::string& TargetURL() const { return targetURL_; }
  std::size_t IdleTargetConnections() const { return transport_->IdleCount(); }

 private:
  struct Exchange;
  Forwarder(Config config, TargetOrigin origin, std::shared_ptr<asio::ssl::context> tls);
  Awaitable<void> acceptLoop(YamuxListener& listener, TaskGroup& connections, CancelScopePtr shutdown,
                             CancelScopePtr force, Error& served);
  Awaitable<void> shutDown(YamuxListener& listener, TaskGroup& connections, CancelScopePtr shutdown,
                           CancelScopePtr force);
  Awaitable<bool> serveRequest(Exchange& exchange);
  Awaitable<bool> reverseProxy(Exchange& exchange);
  Awaitable<void> handleWebSocket(Exchange& exchange);

  std::string sessionID_;
  TargetOrigin origin_;
  std::string targetURL_;
  std::unique_ptr<Transport> transport_;
};

}  // namespace corvane::httpforward
