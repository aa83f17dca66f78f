/*
 * Real() reads std::chrono::steady_clock and sleeps on a steady_timer on the calling coroutine's
 * executor. The wait's error is ignored, so a cancellation just ends the sleep early.
 */
#include "mtls/timing.h"

namespace corvane::mtls {

namespace {

Awaitable<void> sleepFor(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(kUseAwaitableTuple);
}

}  // namespace

Timing Timing::Real() {
  return Timing{.now = [] { return std::chrono::steady_clock::now(); }, .sleep = sleepFor};
}

}  // namespace corvane::mtls
