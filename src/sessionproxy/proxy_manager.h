#pragma once
// The registry of session proxies, one per session ID, owned by the tunnels feature.

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "core/error.h"
#include "sessionproxy/proxy.h"

namespace corvane::sessionproxy {

class ProxyManager {
 public:
  explicit ProxyManager(ProxyNetwork network = {}) : network_(std::move(network)) {}

  // Fails when the session already has a proxy or the allowlist gives none.
  Result<std::shared_ptr<Proxy>> CreateProxyForTargets(const std::string& sessionID, const std::string& allowedTargets);
  void RemoveProxy(const std::string& sessionID);
  void StopAll();
  std::size_t Count() const;

 private:
  ProxyNetwork network_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Proxy>> proxies_;
};

}  // namespace corvane::sessionproxy
