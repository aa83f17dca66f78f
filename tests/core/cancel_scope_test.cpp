/*
 * Tests a tree of cancel scopes. Cancellation flows from a scope to its descendants and never
 * upward or sideways. Callbacks fire once and are unregistered by dropping their handle. A
 * destroyed child detaches from its parent. Wait resumes when the scope is cancelled, even from
 * another thread, and can itself be abandoned by a competing operation.
 */
#include "core/cancel_scope.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/async.h"

namespace corvane {
namespace {

using asio::experimental::awaitable_operators::operator||;
using namespace std::chrono_literals;

TEST(CancelScope, ParentCancelsChildrenButNotTheOtherWay) {
  auto root = CancelScope::New();
  auto child = root->Child();
  auto grandchild = child->Child();
  auto sibling = root->Child();
  child->Cancel();
  EXPECT_TRUE(child->IsCancelled());
  EXPECT_TRUE(grandchild->IsCancelled());
  EXPECT_FALSE(root->IsCancelled());
  EXPECT_FALSE(sibling->IsCancelled());
  root->Cancel();
  EXPECT_TRUE(sibling->IsCancelled());
}

TEST(CancelScope, CallbacksRunOnceAndRegistrationsUnregister) {
  auto scope = CancelScope::New();
  int fired = 0, dropped = 0;
  auto keep = scope->OnCancel([&] { ++fired; });
  {
    // The registration handle is destroyed at the closing brace, so this callback must never fire.
    auto gone = scope->OnCancel([&] { ++dropped; });
  }
  scope->Cancel();
  // A second Cancel has no effect, so the counter stays at 1.
  scope->Cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto after = scope->OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);  // already cancelled: runs at once
}

TEST(CancelScope, DestroyedChildLeavesNoCallbackOnItsParent) {
  auto root = CancelScope::New();
  { auto child = root->Child(); }
  root->Cancel();  // would touch the freed child if its registration had stayed
  EXPECT_TRUE(root->IsCancelled());
}

TEST(CancelScope, WaitWakesOnCancellationFromAnotherThread) {
  asio::io_context io;
  auto scope = CancelScope::New();
  // The scope is captured by value for the thread. The 20 ms sleep gives the coroutine time to
  // suspend in Wait before Cancel comes.
  std::thread canceller([scope] {
    std::this_thread::sleep_for(20ms);
    scope->Cancel();
  });
  testing::RunAsync(io, [&]() -> Awaitable<void> { co_await scope->Wait(); });
  canceller.join();
  EXPECT_TRUE(scope->IsCancelled());
}

TEST(CancelScope, WaitOnACancelledScopeReturnsAndWaitCanItselfBeAbandoned) {
  asio::io_context io;
  auto cancelled = CancelScope::New();
  cancelled->Cancel();
  auto live = CancelScope::New();
  testing::RunAsync(io, [&]() -> Awaitable<void> {
    co_await cancelled->Wait();
    asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
    // Races Wait on a never-cancelled scope against a 10 ms timer; index 1 means the timer won.
    // The or operator cancels the losing Wait, and that must not cancel the scope itself, as
    // checked after the run.
    auto r = co_await (live->Wait() || t.async_wait(kUseAwaitableTuple));
    EXPECT_EQ(r.index(), 1u);
  });
  EXPECT_FALSE(live->IsCancelled());
}

}  // namespace
}  // namespace corvane
