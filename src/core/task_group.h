#pragma once
// A set of coroutine tasks that its owner can count and await, so that nothing the
// owner started outlives its stop.

#include <chrono>
#include <cstddef>
#include <memory>

#include "core/asio.h"
#include "core/time_source.h"

namespace corvane {

class TaskGroup {
 public:
  TaskGroup();
  // Does not wait: tasks still running keep the group's bookkeeping alive and finish on
  // their own. Owners await Wait() before they go away.
  ~TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts task on executor. The task counts as running until its coroutine returns.
  // After Close, refuses: the task never runs (its frame, and whatever it owns, is
  // destroyed at once) and the result is false.
  bool Spawn(const asio::any_io_executor& executor, Awaitable<void> task);
  std::size_t Count() const;

  // Refuses new tasks from now on, then completes when the running ones have ended: the
  // owner's stop, with no task slipping in after the last one was counted.
  Awaitable<void> Close();
  bool Closed() const;

  // Completes when no task is running (at once when none is).
  Awaitable<void> Wait();
  // As Wait, bounded: true when every task ended within limit (by time).
  Awaitable<bool> WaitFor(std::chrono::steady_clock::duration limit, TimeSourcePtr time = DefaultTimeSource());
  // For threads outside the event loop (process start and stop): blocks the caller.
  bool WaitBlockingFor(std::chrono::steady_clock::duration limit);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace corvane
