/*
 * Counts coroutine tasks in a State shared, through a shared_ptr, with each task's completion
 * handler, so the count outlives the group if tasks do. All fields are read and written under one
 * mutex. When the count falls to zero, FinishOne wakes both kinds of waiter: blocked threads
 * through the condition variable, and coroutines through one-slot channels. Close marks the group
 * closed before it waits, so Spawn refuses from then on.
 */
#include "core/task_group.h"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <vector>

namespace corvane {

using asio::experimental::awaitable_operators::operator||;
using Channel = asio::experimental::concurrent_channel<void(ErrorCode)>;

struct TaskGroup::State {
  std::mutex mu;
  std::condition_variable idle;
  std::size_t running = 0;
  bool closed = false;
  // One channel per coroutine suspended in Wait. The list is swapped out when the count reaches
  // zero, so each channel is sent to at most once.
  std::vector<std::shared_ptr<Channel>> waiters;

  void FinishOne() {
    std::vector<std::shared_ptr<Channel>> wake;
    {
      std::lock_guard lock(mu);
      // Only the task that brings the count to zero wakes anyone. The waiters are taken under the
      // lock but sent to after it is released.
      if (--running != 0) return;
      wake.swap(waiters);
    }
    idle.notify_all();
    for (auto& w : wake) w->try_send(ErrorCode{});
  }
};

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

bool TaskGroup::Spawn(const asio::any_io_executor& executor, Awaitable<void> task) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return false;
    // Counted before co_spawn, so a task that ends at once cannot drive the count below zero, and
    // Close cannot miss it.
    ++state_->running;
  }
  // The handler captures the State pointer by value, keeping the bookkeeping alive until the last
  // task finishes.
  asio::co_spawn(executor, std::move(task), [state = state_](std::exception_ptr error) {
    if (error) {
      // Tasks report failures as values; an exception here is a defect. Say so loudly
      // and keep the process serving its other tasks.
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "task ended by an unexpected exception: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "task ended by an unexpected exception\n");
      }
    }
    state->FinishOne();
  });
  return true;
}

std::size_t TaskGroup::Count() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

Awaitable<void> TaskGroup::Wait() {
  auto channel = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard lock(state_->mu);
    // Checked under the same lock FinishOne takes, so a finish cannot fall between this check and
    // the registration and leave the channel unsent.
    if (state_->running == 0) co_return;
    state_->waiters.push_back(channel);
  }
  co_await channel->async_receive(kUseAwaitableTuple);
}

Awaitable<void> TaskGroup::Close() {
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
  }
  co_await Wait();
}

bool TaskGroup::Closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

Awaitable<bool> TaskGroup::WaitFor(std::chrono::steady_clock::duration limit, TimeSourcePtr time) {
  auto timer = time->MakeTimer(co_await asio::this_coro::executor);
  timer->ExpiresAt(time->After(limit));
  // Whichever side completes first cancels the other. Index 0 means Wait won before the timer
  // expired.
  auto raced = Wait() || timer->async_wait(kUseAwaitableTuple);
  const auto result = co_await std::move(raced);
  co_return result.index() == 0;
}

bool TaskGroup::WaitBlockingFor(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(state_->mu);
  // The predicate guards against spurious wake-ups. The call returns false when the limit passes
  // with tasks still running.
  return state_->idle.wait_for(lock, limit, [&] { return state_->running == 0; });
}

}  // namespace corvane
