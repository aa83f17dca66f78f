#include "core/time_source.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <string>
#include <vector>

#include "testing/async.h"
#include "testing/manual_time_source.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;

TEST(RealTimeSource, SleepsForItsDurationAndEndsEarlyWhenCancelled) {
  asio::io_context io;
  const TimeSourcePtr time = DefaultTimeSource();
  testing::RunAsync(io, [&]() -> Awaitable<void> {
    const auto start = time->MonotonicNow();
    co_await time->Sleep(2ms);
    EXPECT_GE(time->MonotonicNow() - start, 2ms);
    // The loser of a race is cancelled: an hour's sleep does not hold the race up.
    auto raced = time->Sleep(1h) || []() -> Awaitable<void> { co_return; }();
    const auto winner = co_await std::move(raced);
    EXPECT_EQ(winner.index(), 1u);
  });
}

// The manual clock moves only when told; advancing fires what fell due, earliest first,
// and the wall clock moves with it.
TEST(ManualTimeSource, AdvancingFiresDueTimersInOrderOfExpiry) {
  asio::io_context io;
  auto clock = testing::ManualTimeSource::New(Time::FromUnix(1'767'225'600));
  std::vector<std::string> fired;
  auto sleeper = [&](std::chrono::nanoseconds d, std::string name) -> Awaitable<void> {
    co_await clock->Sleep(d);
    fired.push_back(std::move(name));
  };
  for (auto [d, name] :
       {std::pair{30s, "thirty"}, std::pair{10s, "ten"}, std::pair{20s, "twenty"}, std::pair{90s, "ninety"}}) {
    asio::co_spawn(io, sleeper(d, name), asio::detached);
  }
  io.poll();
  EXPECT_EQ(clock->Waiting(), 4u);
  EXPECT_TRUE(fired.empty());
  clock->Advance(30s);
  io.poll();
  EXPECT_EQ(fired, (std::vector<std::string>{"ten", "twenty", "thirty"}));
  EXPECT_EQ(FormatRFC3339(clock->Now()), "2026-01-01T00:00:30Z");
  clock->Advance(59s);
  io.poll();
  EXPECT_EQ(fired.size(), 3u);
  clock->Advance(1s);
  io.poll();
  EXPECT_EQ(fired.back(), "ninety");
  EXPECT_EQ(clock->Waiting(), 0u);
  EXPECT_EQ(clock->Requested(), (std::vector<std::chrono::nanoseconds>{30s, 10s, 20s, 90s}));
}

TEST(ManualTimeSource, CancelledAndRearmedWaitsEndAsAborted) {
  asio::io_context io;
  auto clock = testing::ManualTimeSource::New();
  testing::RunAsync(io, [&]() -> Awaitable<void> {
    // A sleep that loses a race is removed at once, without the clock moving.
    auto raced = clock->Sleep(1h) || []() -> Awaitable<void> { co_return; }();
    const auto winner = co_await std::move(raced);
    EXPECT_EQ(winner.index(), 1u);
    EXPECT_EQ(clock->Waiting(), 0u);

    auto timer = clock->MakeTimer(co_await asio::this_coro::executor);
    timer->ExpiresAt(clock->After(5s));
    ErrorCode first;
    auto waitFirst = [&]() -> Awaitable<void> {
      auto [ec] = co_await timer->async_wait(kUseAwaitableTuple);
      first = ec;
    };
    asio::co_spawn(co_await asio::this_coro::executor, waitFirst(), asio::detached);
    co_await testing::YieldOnce();
    EXPECT_EQ(clock->Waiting(), 1u);
    timer->ExpiresAt(clock->After(10s));  // moving the expiry ends the wait
    co_await testing::YieldOnce();
    EXPECT_EQ(first, asio::error::operation_aborted);
    EXPECT_EQ(clock->Waiting(), 0u);
    // A wait on a timer already due completes at once with success.
    clock->Advance(10s);
    auto [ec] = co_await timer->async_wait(kUseAwaitableTuple);
    EXPECT_FALSE(ec) << ec.message();
  });
}

}  // namespace
}  // namespace corvane
