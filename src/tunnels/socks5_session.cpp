/*
 * Runs a SOCKS5 proxy for one session. The allowlist text comes from the target configuration or,
 * without one, from the requested target; a proxy is created for that text, and each accepted
 * stream is first offered to the file-transfer check and otherwise served by the proxy. A scope
 * guard removes the proxy when the handler returns, after the accept loop has ended.
 */
#include "tunnels/socks5_session.h"

#include <fmt/format.h>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "sessionproxy/proxy_manager.h"

namespace corvane::tunnels {

namespace {

// A nullopt from the file-transfer check means it took the stream, so nothing else happens.
// Otherwise the returned stream goes to the proxy and is closed only after ServeOnConnection
// completes.
Awaitable<void> serveSOCKS5Stream(SessionServices services, std::shared_ptr<SessionTunnel> session,
                                  std::shared_ptr<sessionproxy::Proxy> proxy, Stream stream, uint64_t number) {
  auto detecting = ServeIfFileTransfer(services, session, std::move(stream), number);
  std::optional<Stream> remaining = co_await std::move(detecting);
  if (!remaining) co_return;
  auto serving = proxy->ServeOnConnection(*remaining);
  co_await std::move(serving);
  services.log("debug", fmt::format("Session {} stream #{}: SOCKS5 completed", session->SessionID, number));
  remaining->Close();
}

// Removes the session's proxy when the handler ends, whatever the way out.
class ProxyRemoval {
 public:
  ProxyRemoval(std::shared_ptr<sessionproxy::ProxyManager> proxies, std::string sessionID)
      : proxies_(std::move(proxies)), sessionID_(std::move(sessionID)) {}
  // Copying is deleted so that RemoveProxy runs exactly once, from the one guard object.
  ProxyRemoval(const ProxyRemoval&) = delete;
  ProxyRemoval& operator=(const ProxyRemoval&) = delete;
  // Because removal runs in the destructor, it happens on every exit from the handler's scope: a
  // normal co_return, an exception, or destruction of the suspended coroutine.
  ~ProxyRemoval() { proxies_->RemoveProxy(sessionID_); }

 private:
  std::shared_ptr<sessionproxy::ProxyManager> proxies_;
  std::string sessionID_;
};

}  // namespace

std::string SOCKS5AllowlistText(const SessionTunnel& session, std::string_view targetHost, int64_t targetPort) {
  std::string text;
  if (session.Target && session.Target->TargetConfig) {
    const TargetConfig& config = *session.Target->TargetConfig;
    // Protocol "web" takes AllowedHosts; every other protocol takes AllowedTargets.
    text = session.Protocol == "web" ? config.AllowedHosts : config.AllowedTargets;
  }
  // The fallback is used only when the configuration gave no text and the port is positive. For
  // example, host "db.internal" and port 5432 give the entry "db.internal:5432", serialized as a
  // JSON string, so the text is ["db.internal:5432"]. With port 0 and no configuration, the empty
  // text is passed on as it is.
  if (text.empty() && targetPort > 0) {
    const std::string entry = fmt::format("{}:{}", targetHost, targetPort);
    text = "[" + boost::json::serialize(boost::json::string(entry)) + "]";
  }
  return text;
}

Awaitable<void> HandleSOCKS5Session(SessionServices services, std::shared_ptr<SessionTunnel> session,
                                    std::string targetHost, int64_t targetPort) {
  const std::string& id = session->SessionID;
  const std::string allowlist = SOCKS5AllowlistText(*session, targetHost, targetPort);
  services.log("debug", fmt::format("Starting SOCKS5 proxy for session {} (targets: {})", id, allowlist));
  auto created = services.proxies->CreateProxyForTargets(id, allowlist);
  if (!created.ok()) {
    services.log("warn", fmt::format("Failed to create SOCKS5 proxy for session {}: {}", id, created.error()));
    co_return;
  }
  // The guard is built only after creation succeeded, so a failed creation removes nothing. It
  // lives until AcceptSessionStreams finishes.
  const ProxyRemoval removal(services.proxies, id);
  std::shared_ptr<sessionproxy::Proxy> proxy = *created;
  // The lambda captures the shared_ptrs by value, so each stream's coroutine keeps the session and
  // the proxy alive for as long as it runs.
  auto serve = [services, session, proxy](Stream stream, uint64_t number) {
    return serveSOCKS5Stream(services, session, proxy, std::move(stream), number);
  };
  auto accepting = AcceptSessionStreams(services, session, "SOCKS5 ", serve);
  co_await std::move(accepting);
}

}  // namespace corvane::tunnels
