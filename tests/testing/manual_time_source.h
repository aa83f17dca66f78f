#pragma once
// A time source for tests whose clock moves only when the test advances it. Advancing
// fires the timers and sleeps that fall due, in the order of their expiry, each on its
// own executor; nothing waits on real time. Thread-safe: the code under test may run on
// other threads than the test.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/time_source.h"

namespace corvane::testing {

class ManualTimeSource final : public TimeSource {
 public:
  // The wall clock starts at wallStart and moves with the monotonic one.
  static std::shared_ptr<ManualTimeSource> New(Time wallStart = Time::FromUnix(1'767'225'600));

  Time Now() const override;
  MonotonicTime MonotonicNow() const override;
  std::unique_ptr<Timer> MakeTimer(const asio::any_io_executor& executor) const override;
  // Also records d (see Requested).
  Awaitable<void> Sleep(std::chrono::nanoseconds d) const override;

  // Moves the clock on by d, firing every timer due by then in order of expiry.
  void Advance(std::chrono::nanoseconds d);
  // Timer waits not yet fired or cancelled.
  std::size_t Waiting() const;

  // Every duration of at least atLeast that a sleep was asked for, in order (short
  // polling sleeps of the code under test are left out with atLeast).
  std::vector<std::chrono::nanoseconds> Requested(std::chrono::nanoseconds atLeast = {}) const;
  // Waits (really, bounded) until at least n sleeps of at least atLeast were asked for;
  // false on timeout. For code under test that runs on other threads.
  bool WaitForRequests(std::size_t n, std::chrono::nanoseconds atLeast = {}) const;

  struct Wait {
    asio::any_io_executor executor;
    WaitHandler handler;
  };
  using WaitKey = std::pair<MonotonicTime, uint64_t>;  // expiry, then order of arrival
  struct State {
    mutable std::mutex mu;
    MonotonicTime now;
    MonotonicTime start;
    Time wallStart;
    uint64_t arrivals = 0;
    std::map<WaitKey, std::shared_ptr<Wait>> waits;
    std::vector<std::chrono::nanoseconds> requested;
  };

 private:
  explicit ManualTimeSource(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

}  // namespace corvane::testing
