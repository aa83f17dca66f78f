/*
 * Names a tunnel's session and shared listener, and swaps, closes or stops a tunnel's acceptor and
 * running state using its own mutex and atomics.
 */
#include "permanent/permanent_tunnel.h"

#include <fmt/format.h>

namespace corvane::permanent {

std::string SessionNameOf(const std::string& tunnelUUID) { return "ptunnel-" + tunnelUUID; }

std::string ListenKeyOf(const PermanentTunnelConfig& config) {
  return fmt::format("{}:{}", config.BindAddress.empty() ? "127.0.0.1" : config.BindAddress, config.LocalPort);
}

void PermanentTunnel::ReplaceAcceptor(std::shared_ptr<StreamAcceptor> acceptor) {
  std::shared_ptr<StreamAcceptor> earlier;
  {
    std::lock_guard lock(acceptorMu_);
    earlier = std::exchange(streamAcceptor_, std::move(acceptor));
  }
  // The earlier acceptor is closed only after acceptorMu_ is released, so Close never runs under
  // the lock.
  if (earlier) earlier->Close();
}

bool PermanentTunnel::MarkStopped() {
  // Because of the exchange, only the first call cancels the stop scope.
  if (!running_.exchange(false)) return false;
  stopScope_->Cancel();
  return true;
}

void PermanentTunnel::CloseAcceptor() {
  std::shared_ptr<StreamAcceptor> acceptor;
  {
    std::lock_guard lock(acceptorMu_);
    acceptor = streamAcceptor_;
  }
  if (acceptor) acceptor->Close();
}

}  // namespace corvane::permanent
