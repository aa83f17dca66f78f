/*
 * Tests a group that tracks spawned coroutines. Spawn registers a task on an executor, and Count
 * reports the tasks not yet ended. Wait and WaitFor suspend until the count reaches zero, and
 * Close refuses new work and completes once the running tasks end. WaitBlockingFor serves a thread
 * outside the loop. Tasks that never end on their own are parked on a CancelScope, so each test
 * decides when the group empties.
 */
#include "core/task_group.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <memory>
#include <stdexcept>

#include "core/cancel_scope.h"
#include "testing/async.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;

Awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Coroutines take what they use as parameters: a lambda's captures would dangle once
// the temporary lambda is gone.
Awaitable<void> SleepThenCount(std::chrono::milliseconds d, int& finished) {
  co_await Sleep(d);
  ++finished;
}

// Ends only once scope is cancelled, so the test controls exactly when the group can become empty.
Awaitable<void> WaitForCancel(CancelScopePtr scope) { co_await scope->Wait(); }

Awaitable<void> SleepThenThrow() {
  co_await Sleep(1ms);
  throw std::runtime_error("defect");
}

TEST(TaskGroup, WaitReturnsOnlyAfterEveryTaskEnded) {
  asio::io_context io;
  TaskGroup group;
  int finished = 0;
  testing::RunAsync(io, [&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 5; ++i) {
      // The delays are 0, 5, 10, 15 and 20 ms. Even the zero delay cannot end before the count
      // check, because this coroutine has not yet yielded to the loop.
      group.Spawn(ex, SleepThenCount(std::chrono::milliseconds(5 * i), finished));
    }
    EXPECT_EQ(group.Count(), 5u);
    co_await group.Wait();
    EXPECT_EQ(finished, 5);
    EXPECT_EQ(group.Count(), 0u);
    co_await group.Wait();  // an empty group does not wait
  });
}

TEST(TaskGroup, WaitForGivesUpAtTheLimitAndLaterSucceeds) {
  asio::io_context io;
  TaskGroup group;
  auto scope = CancelScope::New();
  testing::RunAsync(io, [&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    group.Spawn(ex, WaitForCancel(scope));
    // The task is still waiting on the scope, so the 20 ms limit passes and WaitFor yields false.
    EXPECT_FALSE(co_await group.WaitFor(20ms));
    scope->Cancel();
    EXPECT_TRUE(co_await group.WaitFor(5s));
  });
}

TEST(TaskGroup, ATaskThatThrowsStillCountsAsEnded) {
  asio::io_context io;
  TaskGroup group;
  testing::RunAsync(io, [&]() -> Awaitable<void> {
    group.Spawn(co_await asio::this_coro::executor, SleepThenThrow());
    // True means the thrown error left the count at zero rather than keeping the task registered.
    EXPECT_TRUE(co_await group.WaitFor(5s));
  });
}

// A closed group refuses new work: the refused task never runs, and what it owned is
// released at once rather than when the group goes away.
Awaitable<void> CountIfRun([[maybe_unused]] std::shared_ptr<int> owned, int& ran) {
  ++ran;
  co_return;
}

Awaitable<void> CloseThenMark(TaskGroup& group, bool& closed) {
  co_await group.Close();
  closed = true;
}

TEST(TaskGroup, CloseWaitsForRunningTasksAndRefusesNewOnes) {
  asio::io_context io;
  TaskGroup group;
  auto scope = CancelScope::New();
  int ran = 0;
  testing::RunAsync(io, [&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    EXPECT_TRUE(group.Spawn(ex, WaitForCancel(scope)));
    bool closed = false;
    asio::co_spawn(ex, CloseThenMark(group, closed), asio::detached);
    // Gives the detached close a chance to start and block on the task that is still running.
    co_await Sleep(5ms);
    EXPECT_TRUE(group.Closed());
    EXPECT_FALSE(closed);  // the running task still holds the close

    auto owned = std::make_shared<int>(0);
    std::weak_ptr<int> watch = owned;
    EXPECT_FALSE(group.Spawn(ex, CountIfRun(std::move(owned), ran)));
    EXPECT_TRUE(watch.expired());

    scope->Cancel();
    EXPECT_TRUE(co_await group.WaitFor(5s));
    // One more turn lets CloseThenMark resume after Close completes, before closed is checked.
    co_await Sleep(1ms);
    EXPECT_TRUE(closed);
  });
  EXPECT_EQ(ran, 0);
  EXPECT_EQ(group.Count(), 0u);
}

TEST(TaskGroup, BlockingWaitFromAThreadOutsideTheLoop) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  // The work guard keeps run() from returning while the loop is idle, before anything is spawned.
  std::thread loop([&] { io.run(); });
  TaskGroup group;
  group.Spawn(io.get_executor(), Sleep(20ms));
  EXPECT_TRUE(group.WaitBlockingFor(5s));
  EXPECT_EQ(group.Count(), 0u);
  // The guard is dropped before join; otherwise run() would never return and join would hang.
  work.reset();
  loop.join();
}

}  // namespace
}  // namespace corvane
