// The periodic health check: sessions past their expiry or whose stream source has
// closed are stopped, and the permanent tunnels are brought in line with the
// management API's assignments.

#include <fmt/format.h>

#include "tunnels/feature.h"

namespace corvane::tunnels {

namespace {

constexpr auto kHealthCheckInterval = std::chrono::seconds(30);

}  // namespace

Awaitable<void> TunnelsFeature::healthCheckLoop(std::shared_ptr<TunnelsFeature> self) {
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Timer> ticker = self->time_->MakeTimer(executor);
  // The feature's stop may come from any thread: the wake-up goes through the executor.
  auto wakeOnStop =
      self->scope_->OnCancel([ticker, executor] { asio::post(executor, [ticker] { ticker->Cancel(); }); });
  while (!self->scope_->IsCancelled() && self->IsRunning()) {
    ticker->ExpiresAt(self->time_->After(kHealthCheckInterval));
    co_await ticker->async_wait(kUseAwaitableTuple);
    if (self->scope_->IsCancelled() || !self->IsRunning()) break;
    co_await self->performHealthCheck();
  }
}

Awaitable<void> TunnelsFeature::performHealthCheck() {
  // Finished sessions are stopped all at once: one whose streams are slow to end holds
  // up no other.
  const SessionRegistry::Sweep sweep = co_await sessions_.StopFinished(clock_->Now());
  auto syncing = permanentTunnels_->SyncPermanentTunnels(scope_);
  co_await std::move(syncing);
  log("debug",
      fmt::format("Health check: {} session tunnels, {} permanent tunnels, {} managers", sweep.sessions - sweep.stopped,
                  permanentTunnels_->ConfigCount(), permanentTunnels_->ManagerCount()));
}

}  // namespace corvane::tunnels
