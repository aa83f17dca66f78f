#pragma once
// The one source of time: monotonic instants for deadlines and elapsed times, wall-clock
// instants for texts, sleeps, and timers for deadlines and time limits.
//
// Production code takes a TimeSource (the real one by default); tests inject a manual
// source whose clock moves only when the test advances it, so schedules, deadlines and
// back-off are checked without sleeping.

#include <chrono>
#include <memory>

#include "core/asio.h"
#include "core/time.h"

namespace corvane {

using MonotonicClock = std::chrono::steady_clock;
using MonotonicTime = MonotonicClock::time_point;
using WaitHandler = asio::any_completion_handler<void(ErrorCode)>;

// A one-shot timer on one executor, shaped like asio::steady_timer: moving the expiry or
// cancelling ends the outstanding wait with operation_aborted, destroying the timer does
// too, and a wait honours its handler's cancellation slot. Completions never run inline.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void ExpiresAt(MonotonicTime when) = 0;
  virtual void Cancel() = 0;

  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode)>(
        [this](auto handler) { startWait(WaitHandler(std::move(handler))); }, token);
  }

 protected:
  virtual void startWait(WaitHandler handler) = 0;
};

// Clock::Now() is the wall-clock instant in the local zone.
class TimeSource : public Clock {
 public:
  virtual MonotonicTime MonotonicNow() const = 0;
  virtual std::unique_ptr<Timer> MakeTimer(const asio::any_io_executor& executor) const = 0;
  // Completes after d on the calling coroutine's executor; a cancelled sleep (for
  // example the loser of `||`) ends early.
  virtual Awaitable<void> Sleep(std::chrono::nanoseconds d) const;

  MonotonicTime After(std::chrono::nanoseconds d) const {
    return MonotonicNow() + std::chrono::duration_cast<MonotonicClock::duration>(d);
  }
};

using TimeSourcePtr = std::shared_ptr<const TimeSource>;

// The real clocks and Asio's steady timers.
class RealTimeSource final : public TimeSource {
 public:
  Time Now() const override;
  MonotonicTime MonotonicNow() const override;
  std::unique_ptr<Timer> MakeTimer(const asio::any_io_executor& executor) const override;
};

// The process's real time source, shared.
TimeSourcePtr DefaultTimeSource();

}  // namespace corvane
