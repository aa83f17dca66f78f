/*
 * Checks YamuxListener over a ChannelAcceptor: it accepts a pushed stream, Close succeeds on every
 * call, and later accepts fail. The source acceptor is closed only when the listener owns it.
 */
#include "httpforward/listener.h"

#include <gtest/gtest.h>

#include "core/pipe_stream.h"
#include "httpforward/harness.h"
#include "testing/async.h"

namespace corvane::httpforward {
namespace {

using testing::ChannelAcceptor;

TEST(YamuxListener, CloseStopsAcceptingAndClosesOnlyAnOwnedSource) {
  const struct {
    YamuxListener::Source source;
    bool sourceClosed;
  } cases[] = {
      {YamuxListener::Source::kShared, false},
      {YamuxListener::Source::kOwned, true},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    auto source = std::make_shared<ChannelAcceptor>(io.get_executor());
    YamuxListener listener(source, c.source);
    // Addr is static and returns a fixed value.
    EXPECT_EQ(YamuxListener::Addr(), "127.0.0.1:0");
    corvane::testing::RunAsync(io, [&]() -> Awaitable<void> {
      const auto executor = co_await asio::this_coro::executor;
      auto [mine, theirs] = MakePipe(executor);
      source->Push(std::move(theirs));
      auto accepting = listener.Accept();
      auto accepted = co_await std::move(accepting);
      EXPECT_TRUE(accepted.ok());
      EXPECT_FALSE(listener.Close());
      EXPECT_FALSE(listener.Close());  // only the first acts; both succeed
      auto again = listener.Accept();
      auto refused = co_await std::move(again);
      CO_REQUIRE(!refused.ok());
      // This is the error text a caller gets from Accept after Close.
      EXPECT_EQ(refused.error().Text(), "use of closed network connection");
    });
    // Checked after RunAsync finishes, when both Close calls have run.
    EXPECT_EQ(source->IsClosed(), c.sourceClosed);
  }
}

}  // namespace
}  // namespace corvane::httpforward
