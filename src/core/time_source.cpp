/*
 * Supplies the real time source. Wall-clock time comes from the system clock in the local zone,
 * monotonic time from steady_clock, and timers wrap asio::steady_timer behind the Timer interface.
 * One instance is shared by every caller of DefaultTimeSource.
 */
#include "core/time_source.h"

namespace corvane {

namespace {

class SteadyTimer final : public Timer {
 public:
  explicit SteadyTimer(const asio::any_io_executor& executor) : timer_(executor) {}
  void ExpiresAt(MonotonicTime when) override { timer_.expires_at(when); }
  void Cancel() override { timer_.cancel(); }

 private:
  void startWait(WaitHandler handler) override { timer_.async_wait(std::move(handler)); }

  asio::steady_timer timer_;
};

}  // namespace

Awaitable<void> TimeSource::Sleep(std::chrono::nanoseconds d) const {
  auto timer = MakeTimer(co_await asio::this_coro::executor);
  timer->ExpiresAt(After(d));
  // The tuple token returns the wait's error as a value, so a cancelled sleep ends early without
  // throwing.
  co_await timer->async_wait(kUseAwaitableTuple);
}

Time RealTimeSource::Now() const { return Time::Local(std::chrono::system_clock::now()); }

MonotonicTime RealTimeSource::MonotonicNow() const { return MonotonicClock::now(); }

std::unique_ptr<Timer> RealTimeSource::MakeTimer(const asio::any_io_executor& executor) const {
  return std::make_unique<SteadyTimer>(executor);
}

TimeSourcePtr DefaultTimeSource() {
  // A function-local static, initialised once even under concurrent first calls.
  static const auto source = std::make_shared<const RealTimeSource>();
  return source;
}

std::shared_ptr<const Clock> DefaultClock() { return DefaultTimeSource(); }

}  // namespace corvane
