/*
 * Implements a clock that moves only through Advance. Every timer shares one State holding a
 * mutex, the current monotonic time, and pending waits keyed by expiry and then by arrival number.
 * ManualTimer registers a wait in that map, or completes it at once when it is already due.
 * Advance removes every wait due by its target in key order and completes them after releasing the
 * lock. Completion is always posted to the wait's executor, never run inline. Whichever of
 * Advance, Cancel or the cancellation slot takes a wait from the map completes it, so each wait
 * completes once.
 */
#include "testing/manual_time_source.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <thread>

namespace corvane::testing {

namespace {

using State = ManualTimeSource::State;
using Wait = ManualTimeSource::Wait;
using WaitKey = ManualTimeSource::WaitKey;

// Completes a wait on its handler's executor, never inline. The cancellation slot is
// released there too, not inside a cancellation handler that is still running.
void complete(std::shared_ptr<Wait> wait, ErrorCode ec) {
  // The executor is copied out before the wait is moved into the lambda.
  auto executor = wait->executor;
  asio::post(executor, [wait = std::move(wait), ec]() mutable {
    // Clearing the slot first keeps a later cancellation from reaching the callback assigned in
    // startWait after the wait has finished.
    auto slot = asio::get_associated_cancellation_slot(wait->handler);
    if (slot.is_connected()) slot.clear();
    // The lambda already runs on the wait's executor, so dispatch invokes the handler right away
    // with ec appended as its argument.
    asio::dispatch(asio::append(std::move(wait->handler), ec));
  });
}

// Removes the wait listed under key, if it still is.
std::shared_ptr<Wait> take(State& state, const WaitKey& key) {
  // Null when Advance or an earlier cancel already took this wait, which prevents a second
  // completion.
  std::lock_guard lock(state.mu);
  auto it = state.waits.find(key);
  if (it == state.waits.end()) return nullptr;
  auto wait = std::move(it->second);
  state.waits.erase(it);
  return wait;
}

class ManualTimer final : public Timer {
 public:
  ManualTimer(std::shared_ptr<State> state, asio::any_io_executor executor)
      : state_(std::move(state)), executor_(std::move(executor)) {}
  // Destroying a timer aborts its pending wait with operation_aborted.
  ~ManualTimer() override { Cancel(); }

  void ExpiresAt(MonotonicTime when) override {
    // Resetting the expiry first aborts any pending wait with operation_aborted.
    Cancel();
    expiry_ = when;
  }

  void Cancel() override {
    if (!pending_) return;
    if (auto wait = take(*state_, *pending_)) complete(std::move(wait), asio::error::operation_aborted);
    // Reset even when take found nothing, because in that case the wait already fired.
    pending_.reset();
  }

 private:
  void startWait(WaitHandler handler) override {
    auto wait = std::make_shared<Wait>(Wait{executor_, std::move(handler)});
    WaitKey key;
    {
      std::lock_guard lock(state_->mu);
      // Checked under the lock, so an Advance on another thread cannot slip in between the check
      // and the insertion. An expiry equal to now completes at once with no error.
      if (expiry_ <= state_->now) {
        complete(std::move(wait), {});
        return;
      }
      // The arrival counter gives equal expiries distinct keys and fires them in the order they
      // were registered.
      key = {expiry_, state_->arrivals++};
      state_->waits.emplace(key, wait);
    }
    pending_ = key;
    auto slot = asio::get_associated_cancellation_slot(wait->handler);
    if (slot.is_connected()) {
      // A weak reference keeps the callback from holding State alive; once State is gone,
      // cancellation does nothing.
      slot.assign([weak = std::weak_ptr<State>(state_), key](asio::cancellation_type) {
        auto state = weak.lock();
        if (!state) return;
        if (auto cancelled = take(*state, key)) complete(std::move(cancelled), asio::error::operation_aborted);
      });
    }
  }

  std::shared_ptr<State> state_;
  asio::any_io_executor executor_;
  MonotonicTime expiry_{};
  std::optional<WaitKey> pending_;
};

}  // namespace

std::shared_ptr<ManualTimeSource> ManualTimeSource::New(Time wallStart) {
  auto state = std::make_shared<State>();
  // now and start begin equal, so Now() starts exactly at wallStart.
  state->now = state->start = MonotonicClock::now();
  state->wallStart = wallStart;
  return std::shared_ptr<ManualTimeSource>(new ManualTimeSource(std::move(state)));
}

Time ManualTimeSource::Now() const {
  std::lock_guard lock(state_->mu);
  // The wall time is wallStart plus the monotonic time elapsed, with wallStart's offset kept. For
  // example, after Advance(5s), Now() is 5 s past wallStart.
  const auto elapsed = std::chrono::duration_cast<std::chrono::system_clock::duration>(state_->now - state_->start);
  return Time::FromSystem(state_->wallStart.ToSystem() + elapsed, state_->wallStart.OffsetSeconds());
}

MonotonicTime ManualTimeSource::MonotonicNow() const {
  std::lock_guard lock(state_->mu);
  return state_->now;
}

std::unique_ptr<Timer> ManualTimeSource::MakeTimer(const asio::any_io_executor& executor) const {
  return std::make_unique<ManualTimer>(state_, executor);
}

Awaitable<void> ManualTimeSource::Sleep(std::chrono::nanoseconds d) const {
  // The expiry is fixed under the same lock as the request is recorded: a test that sees
  // the request and advances the clock at once, from another thread, must find the sleep
  // due, not one that starts counting from the advanced clock and never fires.
  MonotonicTime expiry;
  {
    std::lock_guard lock(state_->mu);
    state_->requested.push_back(d);
    expiry = state_->now + std::chrono::duration_cast<MonotonicClock::duration>(d);
  }
  const auto executor = co_await asio::this_coro::executor;
  auto timer = MakeTimer(executor);
  timer->ExpiresAt(expiry);
  co_await timer->async_wait(kUseAwaitableTuple);
}

void ManualTimeSource::Advance(std::chrono::nanoseconds d) {
  std::vector<std::shared_ptr<Wait>> due;
  {
    std::lock_guard lock(state_->mu);
    const MonotonicTime target = state_->now + std::chrono::duration_cast<MonotonicClock::duration>(d);
    // Example: with now at 0 and waits at 3 s and 7 s, Advance(10s) takes both in that order,
    // moving now through 3 and 7, and leaves it at 10.
    while (!state_->waits.empty() && state_->waits.begin()->first.first <= target) {
      auto first = state_->waits.begin();
      state_->now = std::max(state_->now, first->first.first);
      due.push_back(std::move(first->second));
      state_->waits.erase(first);
    }
    state_->now = target;
  }
  // Completions are posted after the lock is released, and their handlers run later on their own
  // executors, where they see the final time.
  for (auto& wait : due) complete(std::move(wait), {});
}

// Counts only waits still in the map, excluding those completed at once, fired or cancelled.
std::size_t ManualTimeSource::Waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->waits.size();
}

std::vector<std::chrono::nanoseconds> ManualTimeSource::Requested(std::chrono::nanoseconds atLeast) const {
  std::lock_guard lock(state_->mu);
  std::vector<std::chrono::nanoseconds> out;
  // The filter keeps the order in which the sleeps were requested.
  std::copy_if(state_->requested.begin(), state_->requested.end(), std::back_inserter(out),
               [&](auto d) { return d >= atLeast; });
  return out;
}

bool ManualTimeSource::WaitForRequests(std::size_t n, std::chrono::nanoseconds atLeast) const {
  // Real time is bounded at 20 s, polling every 5 ms.
  const auto deadline = MonotonicClock::now() + std::chrono::seconds(20);
  while (MonotonicClock::now() < deadline) {
    if (Requested(atLeast).size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace corvane::testing
