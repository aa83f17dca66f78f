/*
 * Keeps at most one proxy per session ID in a map guarded by a shared_mutex. A removal or StopAll
 * first stops any proxy in listening mode, then drops the manager's reference.
 */
#include "sessionproxy/proxy_manager.h"

#include <mutex>

#include "logger/logger.h"

namespace corvane::sessionproxy {

namespace {

using logger::LogDebugf;
using logger::LogInfof;
using logger::LogWarnf;

// Proxies served only through ServeOnConnection are not running and are skipped; a Stop error is
// logged, not returned.
void stopListening(const std::string& sessionID, Proxy& proxy) {
  if (!proxy.IsRunning()) return;
  if (Error err = proxy.Stop()) LogWarnf("[ProxyManager] Error stopping proxy for session {}: {}", sessionID, err);
}

}  // namespace

Result<std::shared_ptr<Proxy>> ProxyManager::CreateProxyForTargets(const std::string& sessionID,
                                                                   const std::string& allowedTargets) {
  std::unique_lock lock(mu_);
  // The duplicate check and the insert share one lock, so two creates for one session cannot both
  // succeed.
  if (proxies_.contains(sessionID)) return Errorf("proxy already exists for session {}", sessionID);
  auto proxy = Proxy::NewProxyForTargets(sessionID, allowedTargets, network_);
  if (!proxy.ok()) return Wrapf(proxy.error(), "failed to create proxy");
  proxies_.emplace(sessionID, *proxy);
  LogDebugf("[ProxyManager] Created proxy for session {} with multi-target whitelist (total active: {})", sessionID,
            proxies_.size());
  return *proxy;
}

void ProxyManager::RemoveProxy(const std::string& sessionID) {
  std::unique_lock lock(mu_);
  const auto it = proxies_.find(sessionID);
  if (it == proxies_.end()) return;
  stopListening(sessionID, *it->second);
  // Erasing drops only the manager's reference; a caller still holding the pointer from
  // CreateProxyForTargets keeps the proxy alive.
  proxies_.erase(it);
  LogDebugf("[ProxyManager] Removed proxy for session {} (total active: {})", sessionID, proxies_.size());
}

void ProxyManager::StopAll() {
  std::unique_lock lock(mu_);
  for (const auto& [sessionID, proxy] : proxies_) stopListening(sessionID, *proxy);
  proxies_.clear();
  LogInfof("[ProxyManager] Stopped all proxies");
}

std::size_t ProxyManager::Count() const {
  std::shared_lock lock(mu_);
  return proxies_.size();
}

}  // namespace corvane::sessionproxy
