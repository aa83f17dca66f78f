#pragma once
// A virtual clock for the tunnels' Timing: sleeps wait until the test advances the clock
// past their end, so schedules and limits are checked without sleeping. Thread-safe:
// the code under test may run on other threads than the test.

#include <algorithm>
#include <chrono>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "mtls/timing.h"

namespace corvane::mtls {

class ManualTiming : public std::enable_shared_from_this<ManualTiming> {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  Timing Make() {
    auto self = shared_from_this();
    return Timing{.now = [self] { return self->Now(); },
                  .sleep = [self](std::chrono::nanoseconds d) { return sleep(self, d); }};
  }

  TimePoint Now() const {
    std::lock_guard lock(mu_);
    return now_;
  }

  // Moves the clock on and ends every sleep that is then due.
  void Advance(std::chrono::nanoseconds d) {
    std::vector<std::shared_ptr<asio::steady_timer>> due;
    {
      std::lock_guard lock(mu_);
      now_ += d;
      for (auto it = sleepers_.begin(); it != sleepers_.end();) {
        if (it->end <= now_) {
          due.push_back(it->timer);
          it = sleepers_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& timer : due) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }

  // Every duration of at least atLeast that a sleep was asked for, in order (short
  // polling sleeps of the code under test are left out with atLeast).
  std::vector<std::chrono::nanoseconds> Requested(std::chrono::nanoseconds atLeast = {}) const {
    std::lock_guard lock(mu_);
    std::vector<std::chrono::nanoseconds> out;
    std::copy_if(requested_.begin(), requested_.end(), std::back_inserter(out), [&](auto d) { return d >= atLeast; });
    return out;
  }

  // Waits (really, bounded) until at least n sleeps of at least atLeast were asked for;
  // false on timeout.
  bool WaitForRequests(std::size_t n, std::chrono::nanoseconds atLeast = {}) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Requested(atLeast).size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  struct Sleeper {
    TimePoint end;
    std::shared_ptr<asio::steady_timer> timer;
  };

  static Awaitable<void> sleep(std::shared_ptr<ManualTiming> self, std::chrono::nanoseconds d) {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, TimePoint::max());
    {
      std::lock_guard lock(self->mu_);
      self->requested_.push_back(d);
      if (d <= std::chrono::nanoseconds::zero()) co_return;
      self->sleepers_.push_back(Sleeper{self->now_ + d, timer});
    }
    co_await timer->async_wait(kUseAwaitableTuple);
    std::lock_guard lock(self->mu_);
    // Still listed when the wait was cancelled by its caller rather than by Advance.
    auto it = std::find_if(self->sleepers_.begin(), self->sleepers_.end(),
                           [&](const Sleeper& s) { return s.timer == timer; });
    if (it != self->sleepers_.end()) self->sleepers_.erase(it);
  }

  mutable std::mutex mu_;
  TimePoint now_ = std::chrono::steady_clock::now();
  std::list<Sleeper> sleepers_;
  std::vector<std::chrono::nanoseconds> requested_;
};

}  // namespace corvane::mtls
