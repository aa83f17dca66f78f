// The persistent tunnel's reconnection: one cycle per request, throttled when cycles
// come too often, with exponential back-off and jitter between attempts, and a
// cool-down after a cycle that failed entirely, so that the agent can fail over.

#include <algorithm>
#include <random>

#include "core/format.h"
#include "logger/logger.h"
#include "mtls/persistent_tunnel.h"
#include "sentry/sentry.h"

namespace corvane::mtls {

namespace {

using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;
using logger::LogInfof;
using logger::LogWarnf;

// The current cycle counts itself. Three cycles starting within 15 s make the third one pause 30 s
// before it proceeds.
constexpr auto kThrottleWindow = 15s;
constexpr std::size_t kThrottleCycles = 3;
constexpr auto kThrottlePause = 30s;
constexpr auto kFirstDelay = 2s;
constexpr auto kMaxDelay = 300s;
constexpr auto kExhaustedCoolDown = 60s;
constexpr double kMinJitter = 0.10;
constexpr double kMaxJitter = 0.20;

// d increased by a random 10 % to 20 % of itself.
std::chrono::nanoseconds withJitter(std::chrono::nanoseconds d) {
  // One generator per thread, so no lock is needed; it is seeded once from random_device.
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_real_distribution<double> fraction(kMinJitter, kMaxJitter);
  // Example: 2 s with a drawn fraction of 0.15 gives 2.3 s.
  return d + std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(d.count()) * fraction(random)));
}

}  // namespace

// Attempt 1 waits nothing, 2 waits 2 s, 3 waits 4 s, and 9 waits 256 s. At attempt 10 the doubling
// reaches 512 s and is capped to 300 s; the loop also stops doubling once the cap is reached.
std::chrono::nanoseconds PersistentAgentTunnel::BaseReconnectDelay(int attempt) {
  if (attempt <= 1) return 0ns;
  std::chrono::nanoseconds delay = kFirstDelay;
  for (int i = 2; i < attempt && delay < kMaxDelay; ++i) delay *= 2;
  return std::min<std::chrono::nanoseconds>(delay, kMaxDelay);
}

Awaitable<void> PersistentAgentTunnel::reconnectLoop(std::shared_ptr<PersistentAgentTunnel> self) {
  for (;;) {
    // Wakes on either a reconnect request or the stop. The channel's result is ignored, and the
    // running check below tells the two apart.
    auto request = self->reconnectRequests_->async_receive(kUseAwaitableTuple) || self->stopScope_->Wait();
    co_await std::move(request);
    if (!self->running_ || self->stopScope_->IsCancelled()) co_return;
    // Cycles run one at a time: a request that arrives during a cycle waits in the channel and
    // starts the next one.
    co_await self->reconnectCycle();
  }
}

Awaitable<void> PersistentAgentTunnel::reconnectCycle() {
  std::size_t recent = 0;
  {
    const auto now = time_->MonotonicNow();
    std::lock_guard lock(recentReconnectsMu_);
    // Times older than 15 s are dropped before this one is added, so the count covers only the
    // window.
    std::erase_if(recentReconnects_, [&](auto at) { return at < now - kThrottleWindow; });
    recentReconnects_.push_back(now);
    recent = recentReconnects_.size();
  }
  if (recent >= kThrottleCycles) {
    LogWarnf("[PersistentAgentTunnel] Rapid reconnect detected ({} cycles in {}), throttling {}", kThrottleCycles,
             Dur(kThrottleWindow), Dur(kThrottlePause));
    report("throttled");
    if (!co_await sleepUnlessStopped(kThrottlePause)) co_return;
  }
  report("reconnecting");

  // Ends at the first success, which starts a monitor for the new session. It also ends after
  // kMaxReconnectAttempts failures, or as soon as the tunnel stops.
  for (int attempt = 1; attempt <= kMaxReconnectAttempts && running_; ++attempt) {
    if (attempt > 1) {
      const auto delay = withJitter(BaseReconnectDelay(attempt));
      LogInfof("[PersistentAgentTunnel] Reconnect attempt {}/{} after {}", attempt, kMaxReconnectAttempts, Dur(delay));
      if (!co_await sleepUnlessStopped(delay)) co_return;
    }
    auto connected = co_await connectUnlessStopped();
    if (!running_) co_return;
    if (connected.ok()) {
      report("connected");
      LogInfof("[PersistentAgentTunnel] Reconnected successfully on attempt {}", attempt);
      startMonitor(std::move(*connected));
      co_return;
    }
    sentry::CaptureError(connected.error(), {{"component", "persistent_agent_tunnel"}, {"operation", "reconnect"}});
    LogWarnf("[PersistentAgentTunnel] Reconnect attempt {}/{} failed: {}", attempt, kMaxReconnectAttempts,
             connected.error());
  }
  if (!running_) co_return;

  LogWarnf(
      "[PersistentAgentTunnel] Failed after {} attempts, signaling exhausted for jump-proxy failover, cooling "
      "down {}",
      kMaxReconnectAttempts, Dur(kExhaustedCoolDown));
  report("exhausted");
  // After the cool-down the cycle requests another one, so reconnection goes on for as long as the
  // tunnel runs. The request is picked up by reconnectLoop once this cycle returns.
  if (!co_await sleepUnlessStopped(kExhaustedCoolDown)) co_return;
  report("disconnected");
  requestReconnect();
}

}  // namespace corvane::mtls
