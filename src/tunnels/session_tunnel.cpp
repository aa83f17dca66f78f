/*
 * Accessors of a session's transport, each under the record's mutex, so a switch by the accept
 * task never interleaves with reads from clean-up.
 */
#include "tunnels/session_tunnel.h"

namespace corvane::tunnels {

std::shared_ptr<mtls::Tunnel> SessionTunnel::Tunnel() const {
  std::lock_guard lock(mu_);
  return tunnel_;
}

bool SessionTunnel::UsedPersistentTunnel() const {
  std::lock_guard lock(mu_);
  return usedPersistentTunnel_;
}

void SessionTunnel::SetTransport(std::shared_ptr<mtls::Tunnel> tunnel, bool usedPersistentTunnel) {
  std::lock_guard lock(mu_);
  tunnel_ = std::move(tunnel);
  usedPersistentTunnel_ = usedPersistentTunnel;
}

}  // namespace corvane::tunnels
