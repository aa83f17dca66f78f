// The per-name router of the persistent tunnel: its bounded queue, the wait for room on a
// virtual clock, and closing.

#include "mtls/session_stream_router.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>

#include "core/pipe_stream.h"
#include "core/task_group.h"
#include "testing/async.h"
#include "testing/manual_time_source.h"

namespace corvane::mtls {
namespace {

using namespace std::chrono_literals;

// Each test gets its own io_context and a router built on a manual clock, so the router's
// five-second wait only passes when the test advances the clock. The far ends of delivered streams
// stay in peers, in creation order, so a test can later read from them.
struct RouterTest : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<testing::ManualTimeSource> clock = testing::ManualTimeSource::New();
  std::shared_ptr<SessionStreamRouter> router = std::make_shared<SessionStreamRouter>(clock);
  std::vector<Stream> peers;  // the far ends of delivered streams

  // Makes an in-memory pipe and hands out the near end for delivery. The far end is kept in peers,
  // so peers[i] pairs with the i-th stream made.
  Stream newStream() {
    auto [near, far] = MakePipe(io.get_executor());
    peers.push_back(std::move(far));
    return std::move(near);
  }

  // Runs the io_context until pred holds (bounded).
  template <class Pred>
  bool runUntil(Pred pred) {
    // The 10 s bound is wall-clock time, separate from the manual clock. The context is run in 5
    // ms slices and restarted before each one, because run_for leaves it stopped once it runs out
    // of work. The final pred() result tells the caller whether the condition was reached or the
    // deadline passed.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!pred() && std::chrono::steady_clock::now() < deadline) {
      io.restart();
      io.run_for(5ms);
    }
    return pred();
  }
};

// outcome becomes 1 when Deliver accepts the stream and 0 when it refuses it; -1, set by the
// callers, means the delivery is still pending. On refusal this coroutine closes the stream
// itself.
Awaitable<void> deliverInto(std::shared_ptr<SessionStreamRouter> router, Stream stream, int& outcome) {
  outcome = co_await router->Deliver(stream) ? 1 : 0;
  if (outcome == 0) stream.Close();
}

TEST_F(RouterTest, AFullQueueWaitsFiveSecondsThenDrops) {
  TaskGroup tasks;
  // One delivery more than kCapacity: the first kCapacity fill the queue, and the last one finds
  // it full and has to wait.
  std::vector<int> outcomes(SessionStreamRouter::kCapacity + 1, -1);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    tasks.Spawn(io.get_executor(), deliverInto(router, newStream(), outcomes[i]));
  }
  // A single backpressure wait shows the extra delivery has started waiting, while every earlier
  // one was delivered without waiting.
  ASSERT_TRUE(runUntil([&] { return router->Counters().backpressureWaits == 1; }));
  EXPECT_EQ(router->Counters().delivered, SessionStreamRouter::kCapacity);
  EXPECT_EQ(outcomes.back(), -1) << "the 257th must wait for room";

  // At 4999 ms of virtual time, 1 ms short of the limit, the waiting delivery must still be
  // pending after 20 ms of real running.
  clock->Advance(4999ms);
  io.restart();
  io.run_for(20ms);
  EXPECT_EQ(outcomes.back(), -1) << "dropped before its five seconds";

  // This 1 ms brings the total to exactly 5000 ms, and the wait ends in a drop counted as an
  // overflow.
  clock->Advance(1ms);
  ASSERT_TRUE(runUntil([&] { return outcomes.back() != -1; }));
  EXPECT_EQ(outcomes.back(), 0);
  const RouterCounters counters = router->Counters();
  EXPECT_EQ(counters.dropsOverflow, 1u);
  EXPECT_EQ(counters.dropsClosed, 0u);
  EXPECT_EQ(counters.delivered, SessionStreamRouter::kCapacity);
}

TEST_F(RouterTest, AcceptingMakesRoomForAWaitingDelivery) {
  TaskGroup tasks;
  std::vector<int> outcomes(SessionStreamRouter::kCapacity + 1, -1);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    tasks.Spawn(io.get_executor(), deliverInto(router, newStream(), outcomes[i]));
  }
  ASSERT_TRUE(runUntil([&] { return router->Counters().backpressureWaits == 1; }));
  // Accepting one stream frees one slot without advancing the clock. The waiting delivery then
  // takes that slot, which makes delivered reach kCapacity + 1 with no overflow drop.
  auto first = testing::RunCoroutine<Result<Stream>>(io, [&] { return router->Accept(); });
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(runUntil([&] { return outcomes.back() != -1; }));
  EXPECT_EQ(outcomes.back(), 1);
  EXPECT_EQ(router->Counters().delivered, SessionStreamRouter::kCapacity + 1);
  EXPECT_EQ(router->Counters().dropsOverflow, 0u);
}

TEST_F(RouterTest, CloseEndsAcceptsClosesQueuedStreamsAndRefusesDeliveries) {
  int outcome = -1;
  TaskGroup tasks;
  tasks.Spawn(io.get_executor(), deliverInto(router, newStream(), outcome));
  // Once outcome is 1, the single stream sits in the queue, not yet accepted.
  ASSERT_TRUE(runUntil([&] { return outcome == 1; }));

  router->Close();
  EXPECT_TRUE(router->IsClosed());
  // The queued stream was closed: its far end reads end of stream.
  auto [ec, n] = testing::RunCoroutine<std::tuple<ErrorCode, std::size_t>>(io, [&] {
    // The byte is static because the lambda returns the read operation, which is awaited after the
    // lambda has returned; a local buffer would no longer exist by then.
    static char byte;
    return peers.front().async_read_some(asio::buffer(&byte, 1), kUseAwaitableTuple);
  });
  EXPECT_EQ(ec, asio::error::eof);

  // An Accept issued after Close fails straight away with the router's own error text.
  auto accepted = testing::RunCoroutine<Result<Stream>>(io, [&] { return router->Accept(); });
  ASSERT_FALSE(accepted.ok());
  EXPECT_EQ(accepted.error().Text(), "session stream router closed");

  int late = -1;
  // A delivery after Close is refused without the clock ever advancing, so it never waits; it is
  // counted as dropsClosed, not as an overflow.
  tasks.Spawn(io.get_executor(), deliverInto(router, newStream(), late));
  ASSERT_TRUE(runUntil([&] { return late != -1; }));
  EXPECT_EQ(late, 0);
  EXPECT_EQ(router->Counters().dropsClosed, 1u);
}

TEST_F(RouterTest, APendingAcceptEndsWhenClosed) {
  std::optional<Result<Stream>> accepted;
  TaskGroup tasks;
  // The optional stays empty until Accept returns, which tells "still pending" apart from a
  // finished Accept that failed.
  auto acceptOnce = [](std::shared_ptr<SessionStreamRouter> router,
                       std::optional<Result<Stream>>& out) -> Awaitable<void> {
    out.emplace(co_await router->Accept());
  };
  tasks.Spawn(io.get_executor(), acceptOnce(router, accepted));
  // The queue is empty, so after 10 ms of running the Accept must still be blocked.
  io.run_for(10ms);
  EXPECT_FALSE(accepted.has_value());
  router->Close();
  ASSERT_TRUE(runUntil([&] { return accepted.has_value(); }));
  EXPECT_FALSE(accepted->ok());
}

}  // namespace
}  // namespace corvane::mtls
