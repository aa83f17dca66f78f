#pragma once
// The feature's one reference to the agent's persistent tunnel, read and replaced under
// its own lock. The lock is never held across a co_await: callers take the reference
// and work on it outside.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "mtls/persistent_tunnel.h"

namespace corvane::tunnels {

class PersistentTunnelSlot {
 public:
  std::shared_ptr<mtls::PersistentAgentTunnel> Get() const {
    std::shared_lock lock(mu_);
    return tunnel_;
  }
  void Set(std::shared_ptr<mtls::PersistentAgentTunnel> tunnel) {
    std::unique_lock lock(mu_);
    tunnel_ = std::move(tunnel);
  }
  // Empties the slot and hands back what it held.
  std::shared_ptr<mtls::PersistentAgentTunnel> Take() {
    std::unique_lock lock(mu_);
    return std::exchange(tunnel_, nullptr);
  }

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<mtls::PersistentAgentTunnel> tunnel_;
};

}  // namespace corvane::tunnels
