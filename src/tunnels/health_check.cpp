// The periodic health check: sessions past their expiry or whose stream source has
// closed are stopped.

#include <fmt/format.h>

#include <vector>

#include "tunnels/feature.h"

namespace corvane::tunnels {

namespace {

constexpr auto kHealthCheckInterval = std::chrono::seconds(30);

}  // namespace

Awaitable<void> TunnelsFeature::healthCheckLoop(std::shared_ptr<TunnelsFeature> self) {
  const auto executor = co_await asio::this_coro::executor;
  auto ticker = std::make_shared<asio::steady_timer>(executor);
  // The feature's stop may come from any thread: the wake-up goes through the executor.
  auto wakeOnStop = self->ctx_->OnCancel([ticker, executor] { asio::post(executor, [ticker] { ticker->cancel(); }); });
  while (!self->ctx_->IsCancelled() && self->IsRunning()) {
    ticker->expires_after(kHealthCheckInterval);
    co_await ticker->async_wait(kUseAwaitableTuple);
    if (self->ctx_->IsCancelled() || !self->IsRunning()) break;
    co_await self->performHealthCheck();
  }
}

Awaitable<void> TunnelsFeature::performHealthCheck() {
  std::vector<std::string> finished;
  std::size_t sessions = 0;
  {
    const Time now = clock_->Now();
    std::shared_lock lock(sessionTunnelsMu_);
    sessions = sessionTunnels_.size();
    for (const auto& [id, session] : sessionTunnels_) {
      if (session && (session->ExpiresAt < now || session->Acceptor->IsClosed())) finished.push_back(id);
    }
  }
  for (const std::string& id : finished) {
    log("debug", fmt::format("Session {} expired or closed, cleaning up", id));
    if (Error err = co_await stopSessionTunnel(id)) log("debug", fmt::format("Session {}: {}", id, err));
  }
  // Bringing permanent tunnels in line with the management API's assignments comes with
  // the management API client, which this build does not have.
  std::size_t permanent = 0;
  {
    std::shared_lock lock(permanentConfigsMu_);
    permanent = permanentConfigs_.size();
  }
  std::size_t managers = 0;
  {
    std::shared_lock lock(permanentManagersMu_);
    managers = permanentManagers_.size();
  }
  log("debug", fmt::format("Health check: {} session tunnels, {} permanent tunnels, {} managers",
                           sessions - finished.size(), permanent, managers));
}

}  // namespace corvane::tunnels
