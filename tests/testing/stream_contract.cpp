/*
 * Defines a value-parameterized contract for Stream kinds. Each test awaits pair() for two
 * connected ends, p.a and p.b, and runs as a coroutine on io through RunAsync. Deadlines follow
 * clock, which advance() moves after a yield, so timeouts happen without real waiting. StreamKind
 * flags relax the checks: endMayBeTruncated accepts a TLS truncation as end of stream, and
 * shutdownSend picks which result of ShutdownSend is expected.
 */
#include "testing/stream_contract.h"

#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include <array>

#include "testing/async.h"

namespace corvane::testing {

using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator&&;
using asio::experimental::awaitable_operators::operator||;

// gtest prints parameters through PrintTo, so a failure names the kind instead of dumping its
// bytes.
void PrintTo(const StreamKind& kind, std::ostream* os) { *os << kind.name; }

// Makes generated test names end in kind.name.
std::string StreamKindName(const ::testing::TestParamInfo<StreamKind>& info) { return info.param.name; }

void StreamContract::expectEndOfStream(const ErrorCode& ec) const {
  // A TLS peer that closes without close_notify shows as stream_truncated; only kinds flagged
  // endMayBeTruncated accept this.
  if (GetParam().endMayBeTruncated && ec == asio::ssl::error::stream_truncated) return;
  EXPECT_EQ(ec, asio::error::eof) << ec.message();
}

Awaitable<void> StreamContract::advance(std::chrono::nanoseconds d) {
  // Yielding first lets operations started alongside, such as a read with a deadline, arm their
  // timers before the clock jumps.
  co_await YieldOnce();
  clock->Advance(d);
}

TEST_P(StreamContract, BytesArriveInOrderBothWays) {
  RunAsync(io, [&]() -> Awaitable<void> {
    auto p = co_await pair();
    co_await WriteAll(p.a, "hello from a");
    EXPECT_EQ(co_await ReadExactly(p.b, 12), "hello from a");
    co_await WriteAll(p.b, "and back");
    EXPECT_EQ(co_await ReadExactly(p.a, 8), "and back");
  });
}

TEST_P(StreamContract, GatherWritesArriveWholeAndInOrder) {
  RunAsync(io, [&]() -> Awaitable<void> {
    auto p = co_await pair();
    // Reader and writer run together with &&, so a write of all 20010 bytes (5 + 20000 + 5) that
    // needs the reader to drain cannot block the test.
    const std::string head = "head:", body(20000, 'b'), tail = ":tail";
    const std::array<asio::const_buffer, 3> parts{asio::buffer(head), asio::buffer(body), asio::buffer(tail)};
    std::string got;
    auto reader = [&]() -> Awaitable<void> {
      got = co_await ReadExactly(p.b, head.size() + body.size() + tail.size());
    };
    auto writer = [&]() -> Awaitable<void> {
      auto [ec, n] = co_await asio::async_write(p.a, parts, kUseAwaitableTuple);
      EXPECT_FALSE(ec) << ec.message();
    };
    co_await (reader() && writer());
    EXPECT_EQ(got, head + body + tail);
  });
}

TEST_P(StreamContract, ReadDeadlineExpiresAsTimeoutAndStreamStaysUsable) {
  RunAsync(io, [&]() -> Awaitable<void> {
    auto p = co_await pair();
    p.b.SetReadDeadline(p.b.After(30ms));
    // The read and the clock jump run together: advance(30ms) reaches the 30 ms deadline, so the
    // read ends with a timeout and zero bytes.
    auto timedOut = ReadOne(p.b) && advance(30ms);
    auto [ec, n] = co_await std::move(timedOut);
    EXPECT_TRUE(IsTimeout(ec)) << ec.message();
    EXPECT_EQ(n, 0u);
    // A passed deadline fails at once, even with data waiting, and consumes nothing.
    co_await WriteAll(p.a, "x");
    auto [ec2, n2] = co_await ReadOne(p.b);
    EXPECT_TRUE(IsTimeout(ec2));
    p.b.SetReadDeadline({});
    EXPECT_EQ(co_await ReadExactly(p.b, 1), "x");
  });
}

// Cleared or moved later, the deadline of a pending read no longer ends it at the old time
// (a timer already armed for the old time must look again, not time the read out).
TEST_P(StreamContract, ClearingOrLengtheningTheDeadlineOfAPendingReadKeepsItWaiting) {
  for (const std::chrono::nanoseconds later : {std::chrono::nanoseconds::zero(), std::chrono::nanoseconds(1h)}) {
    RunAsync(io, [&]() -> Awaitable<void> {
      auto p = co_await pair();
      p.b.SetReadDeadline(p.b.After(20ms));
      std::string got;
      auto reader = [&]() -> Awaitable<void> { got = co_await ReadExactly(p.b, 3); };
      auto writer = [&]() -> Awaitable<void> {
        // A later of zero clears the deadline with an empty time_point; otherwise the deadline
        // moves to one hour ahead.
        p.b.SetReadDeadline(later == later.zero() ? Stream::Clock::time_point{} : p.b.After(later));
        // The timer armed for the old deadline fires (and its handler runs) first.
        co_await advance(80ms);
        co_await YieldOnce();
        co_await WriteAll(p.a, "abc");
      };
      // The reader waits under the 20 ms deadline while the writer changes it, moves the clock 80
      // ms past the old time, and only then writes.
      co_await (reader() && writer());
      EXPECT_EQ(got, "abc") << "new deadline in " << std::chrono::duration_cast<std::chrono::seconds>(later).count()
                            << " s (0: none)";
    });
  }
}

TEST_P(StreamContract, ShorteningTheDeadlineOfAPendingReadTimesItOut) {
  RunAsync(io, [&]() -> Awaitable<void> {
    auto p = co_await pair();
    p.b.SetReadDeadline(p.b.After(1h));
    auto shorten = [&]() -> Awaitable<void> {
      co_await YieldOnce();
      // A deadline already one second past, set while the read waits, must end the read at once.
      p.b.SetReadDeadline(p.b.After(-1s));
    };
    auto timedOut = ReadOne(p.b) && shorten();
    auto [ec, n] = co_await std::move(timedOut);
    EXPECT_TRUE(IsTimeout(ec)) << ec.message();
  });
}

TEST_P(StreamContract, CancellingAPendingReadAbortsItWithoutLosingLaterBytes) {
  RunAsync(io, [&]() -> Awaitable<void> {
    auto p = co_await pair();
    // || cancels the operation that loses. YieldOnce finishes first, so alternative 1 wins and the
    // read is cancelled before any byte is written.
    auto raced = ReadOne(p.b) || YieldOnce();
    const auto winner = co_await std::move(raced);
    EXPECT_EQ(winner.index(), 1u);
    co_await WriteAll(p.a, "after");
    EXPECT_EQ(co_await ReadExactly(p.b, 5), "after");
  });
}

TEST_P(StreamContract, CloseAbortsPendingReadAndPeerSeesEndOfStream) {
  RunAsync(io, [&]() -> Awaitable<void> {
    auto p = co_await pair();
    auto closer = [&]() -> Awaitable<void> {
      co_await YieldOnce();
      p.b.Close();
    };
    // closer yields, so the read is already pending when p.b closes; it must end with
    // operation_aborted, and p.a then sees the close.
    auto closed = ReadOne(p.b) && closer();
    auto [pending, n] = co_await std::move(closed);
    EXPECT_EQ(pending, asio::error::operation_aborted) << pending.message();
    auto [ec, n2] = co_await ReadOne(p.a);
    expectEndOfStream(ec);
  });
}

// A relay that reads or writes once more after its stream was closed under it must see
// a failure, never wait for ever.
TEST_P(StreamContract, ReadsAndWritesStartedAfterCloseFailAtOnce) {
  RunAsync(io, [&]() -> Awaitable<void> {
    auto p = co_await pair();
    p.b.Close();
    co_await YieldOnce();
    auto [readEc, readN] = co_await ReadOne(p.b);
    EXPECT_TRUE(readEc) << "a read after close succeeded";
    const char byte = 'x';
    auto [writeEc, written] = co_await p.b.async_write_some(asio::buffer(&byte, 1), kUseAwaitableTuple);
    EXPECT_TRUE(writeEc) << "a write after close succeeded";
  });
}

TEST_P(StreamContract, DestroyingTheLastHandleClosesTheStream) {
  RunAsync(io, [&]() -> Awaitable<void> {
    auto p = co_await pair();
    { Stream gone = std::move(p.b); }
    auto [ec, n] = co_await ReadOne(p.a);
    expectEndOfStream(ec);
  });
}

// With send-side shutdown the peer reads the end of stream after the last bytes; without
// it, asking for it fails and changes nothing. Either way the other direction works.
TEST_P(StreamContract, ShutdownSendEndsOnlyTheSendDirectionOrFailsChangingNothing) {
  RunAsync(io, [&]() -> Awaitable<void> {
    auto p = co_await pair();
    co_await WriteAll(p.a, "last words");
    // The result is returned, not thrown; the kind's shutdownSend flag decides which branch checks
    // it.
    const ErrorCode shutdown = p.a.ShutdownSend();
    if (GetParam().shutdownSend) {
      EXPECT_FALSE(shutdown) << shutdown.message();
      std::string all;
      char buf[64];
      // Reads until an error, because the bytes may arrive in any chunk sizes; the error must be
      // eof, right after "last words".
      for (;;) {
        auto [ec, n] = co_await p.b.async_read_some(asio::buffer(buf), kUseAwaitableTuple);
        all.append(buf, n);
        if (ec) {
          EXPECT_EQ(ec, asio::error::eof);
          break;
        }
      }
      EXPECT_EQ(all, "last words");
    } else {
      EXPECT_EQ(shutdown, asio::error::operation_not_supported) << shutdown.message();
      EXPECT_EQ(co_await ReadExactly(p.b, 10), "last words");
      co_await WriteAll(p.a, "still open");
      EXPECT_EQ(co_await ReadExactly(p.b, 10), "still open");
    }
    // Both branches end here: the direction from b to a must still carry bytes after a's shutdown
    // or its refusal.
    co_await WriteAll(p.b, "reply");
    EXPECT_EQ(co_await ReadExactly(p.a, 5), "reply");
  });
}

}  // namespace corvane::testing
