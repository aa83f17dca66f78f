/*
 * Tests a fixed-capacity queue that producers fill without waiting, using TryPush, and that
 * consumers drain by awaiting Pop under a cancel scope. The tests check first-in-first-out order
 * and refusal at capacity. They check that a Pop that is cancelled or abandoned leaves the queue
 * usable with its items still in place. They check that pushes from several plain threads each
 * reach the one awaiting consumer exactly once. Each asynchronous body runs on a local io_context
 * through testing::RunAsync.
 */
#include "core/bounded_queue.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/cancel_scope.h"
#include "core/task_group.h"
#include "testing/async.h"

namespace corvane {
namespace {

using Queue = BoundedQueue<std::string>;
using testing::YieldOnce;

// Runs Pop as its own task so a test can cancel the scope while Pop is suspended. Because out is
// assigned from whatever Pop yields, a caller that seeds out with another value can tell an empty
// return apart from Pop never returning.
Awaitable<void> PopInto(Queue& queue, CancelScopePtr scope, std::optional<std::string>& out) {
  out = co_await queue.Pop(*scope);
}

TEST(BoundedQueue, KeepsOrderAndRefusesBeyondItsCapacity) {
  asio::io_context io;
  Queue queue(2);
  EXPECT_TRUE(queue.TryPush("a"));
  EXPECT_TRUE(queue.TryPush("b"));
  // With capacity 2 and two items held, the third TryPush returns false at once instead of waiting
  // for room.
  EXPECT_FALSE(queue.TryPush("c"));
  testing::RunAsync(io, [&]() -> Awaitable<void> {
    auto scope = CancelScope::New();
    EXPECT_EQ(co_await queue.Pop(*scope), "a");
    // Popping "a" frees one slot, so "c" now fits behind "b" and comes out last.
    EXPECT_TRUE(queue.TryPush("c"));
    EXPECT_EQ(co_await queue.Pop(*scope), "b");
    EXPECT_EQ(co_await queue.Pop(*scope), "c");
  });
}

// The fault this queue exists for: a taker that gives up while waiting must leave the
// queue accepting items, and the next taker gets them.
TEST(BoundedQueue, ATakerThatGivesUpLeavesTheQueueWorkingForTheNext) {
  asio::io_context io;
  Queue queue(4);
  testing::RunAsync(io, [&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TaskGroup takers;
    auto first = CancelScope::New();
    std::optional<std::string> firstGot{"untouched"};
    takers.Spawn(ex, PopInto(queue, first, firstGot));
    // Gives the spawned taker one turn, so it is already suspended inside Pop on the empty queue
    // when the cancel arrives.
    co_await YieldOnce();
    first->Cancel();
    co_await takers.Wait();
    // The seed "untouched" turning into nullopt shows that Pop returned empty on cancellation
    // rather than never finishing.
    EXPECT_EQ(firstGot, std::nullopt);

    EXPECT_TRUE(queue.TryPush("after")) << "an empty queue refused an item";
    auto second = CancelScope::New();
    EXPECT_EQ(co_await queue.Pop(*second), "after");
  });
}

TEST(BoundedQueue, ACancelledTakerLeavesQueuedItemsForTheNext) {
  asio::io_context io;
  Queue queue(4);
  ASSERT_TRUE(queue.TryPush("kept"));
  testing::RunAsync(io, [&]() -> Awaitable<void> {
    auto gone = CancelScope::New();
    gone->Cancel();
    // With the scope cancelled before Pop starts, Pop yields nullopt even though an item is
    // waiting, and it must leave that item in the queue.
    EXPECT_EQ(co_await queue.Pop(*gone), std::nullopt);
    auto next = CancelScope::New();
    EXPECT_EQ(co_await queue.Pop(*next), "kept");
  });
}

TEST(BoundedQueue, ItemsPushedFromOtherThreadsAllArriveOnce) {
  asio::io_context io;
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  // Capacity equals the 2000 items in total (4 threads times 500), so no TryPush is refused
  // however slowly the consumer drains.
  Queue queue(kThreads * kEach);
  std::vector<std::string> got;
  testing::RunAsync(io, [&]() -> Awaitable<void> {
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
      producers.emplace_back([&queue, t] {
        for (int i = 0; i < kEach; ++i) EXPECT_TRUE(queue.TryPush(std::to_string(t * kEach + i)));
      });
    }
    auto scope = CancelScope::New();
    // Loops until all 2000 items have arrived; an empty result is skipped rather than counted.
    while (got.size() < kThreads * kEach) {
      auto item = co_await queue.Pop(*scope);
      if (item) got.push_back(std::move(*item));
    }
    // Producers are joined only after the consumer holds everything, which cannot hang because
    // every push succeeds.
    for (auto& p : producers) p.join();
  });
  // Each item's text is its unique number t*kEach+i in 0..1999; for example, thread 2's item 7 is
  // "1007". Finding no duplicate among 2000 received items therefore means each number arrived
  // exactly once.
  std::vector<bool> seen(kThreads * kEach, false);
  for (const auto& item : got) {
    const int n = std::stoi(item);
    EXPECT_FALSE(seen[n]) << item << " arrived twice";
    seen[n] = true;
  }
}

}  // namespace
}  // namespace corvane
