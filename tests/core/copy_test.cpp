/*
 * Tests Copy, which pumps bytes from one stream to another and reports the byte count with
 * separate read and write errors. Also tests RelayBothWays, which runs a copy in each direction
 * between two streams. Pipes from MakePipe stand in for sockets, and their options force short
 * transfers, an injected failure on the first operation, or a read deadline. The parameterized
 * RelayEnd suite checks each pairing of a clean or failed end with a DirectionEnd policy: whether
 * the far peer sees end of stream and whether it can still write back.
 */
#include "core/copy.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <random>

#include "core/pipe_stream.h"
#include "testing/async.h"

namespace corvane {
namespace {

using asio::experimental::awaitable_operators::operator&&;
using namespace std::chrono_literals;

TEST(Copy, MovesEveryByteThroughShortReadsAndWrites) {
  asio::io_context io;
  testing::RunAsync(io, [&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The source pipe holds at most 1000 bytes and passes at most 777 per operation, and the
    // destination holds 500 and passes 333. Transfers are therefore shorter than the 4096-byte
    // copy buffer, and every write must loop through partial writes.
    auto [srcWriter, src] = MakePipe(ex, PipeOptions{.capacity = 1000, .maxChunk = 777});
    auto [dst, dstReader] = MakePipe(ex, PipeOptions{.capacity = 500, .maxChunk = 333});
    // 300000 pseudo-random bytes from a fixed seed, zero bytes included, so any loss, reordering
    // or truncation shows up in the final comparison.
    std::string payload(300'000, '\0');
    std::mt19937 rng(7);
    for (auto& ch : payload) ch = static_cast<char>(rng());
    std::string received;
    CopyResult result;
    auto produce = [&]() -> Awaitable<void> {
      co_await asio::async_write(srcWriter, asio::buffer(payload), asio::use_awaitable);
      // Shutting down the sending side gives Copy an end of stream, which is what lets it return
      // ok.
      srcWriter.ShutdownSend();
    };
    auto copy = [&]() -> Awaitable<void> {
      result = co_await Copy(dst, src, 4096);
      // Passing the end on to the destination is what lets the consume loop below stop.
      dst.ShutdownSend();
    };
    auto consume = [&]() -> Awaitable<void> {
      char buf[1024];
      for (;;) {
        auto [ec, n] = co_await dstReader.async_read_some(asio::buffer(buf), kUseAwaitableTuple);
        // Bytes are appended before the error check because a read can return data together with
        // an error such as eof.
        received.append(buf, n);
        if (ec) break;
      }
    };
    // All three must run concurrently; run in sequence, produce would block once the 1000-byte
    // source pipe filled.
    co_await (produce() && copy() && consume());
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(result.bytes, payload.size());
    EXPECT_EQ(received, payload);
  });
}

TEST(Copy, ReportsAFailedWriteAndStops) {
  asio::io_context io;
  testing::RunAsync(io, [&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [srcWriter, src] = MakePipe(ex);
    auto [dst, dstReader] = MakePipe(ex);
    // With the destination's reader closed, the first write fails with broken_pipe. The 4 bytes
    // queued in the source make sure Copy gets far enough to attempt a write.
    dstReader.Close();
    co_await asio::async_write(srcWriter, asio::buffer("data", 4), asio::use_awaitable);
    auto result = co_await Copy(dst, src);
    EXPECT_EQ(result.writeError, asio::error::broken_pipe);
    EXPECT_FALSE(result.readError);
    EXPECT_FALSE(result.ok());
  });
}

TEST(Copy, ReportsAReadErrorOtherThanEndOfStream) {
  asio::io_context io;
  testing::RunAsync(io, [&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [srcWriter, src] = MakePipe(ex);
    auto [dst, dstReader] = MakePipe(ex);
    // Nothing is ever written to src, so the read can only end when the 20 ms deadline passes,
    // which gives a timeout rather than eof.
    src.SetReadDeadline(src.After(std::chrono::milliseconds(20)));
    auto result = co_await Copy(dst, src);
    EXPECT_TRUE(IsTimeout(result.readError));
    EXPECT_EQ(result.bytes, 0u);
  });
}

TEST(Copy, EndsWhenTheSourceIdlesAndLeavesTheDestinationOpen) {
  asio::io_context io;
  testing::RunAsync(io, [&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const std::string data(300 * 1024, 'd');
    auto [srcWriter, src] = MakePipe(ex, PipeOptions{.capacity = 1 << 20});
    auto [dst, dstReader] = MakePipe(ex, PipeOptions{.capacity = 1 << 20});
    co_await asio::async_write(srcWriter, asio::buffer(data), kUseAwaitableTuple);
    // The source sends nothing after the data and never ends, so the 20 ms idle limit is what
    // stops the copy. The generous write limit keeps writes from failing first.
    const CopyLimits limits{.idle = 20ms, .write = 10s};
    // Both pipes hold 1 MiB, so all 307200 bytes move without blocking before the source falls
    // idle.
    const CopyResult idle = co_await Copy(dst, src, 32 * 1024, limits);
    EXPECT_TRUE(IsTimeout(idle.readError)) << idle.readError.message();
    EXPECT_EQ(idle.bytes, data.size());
    std::string copied(data.size(), '\0');
    co_await asio::async_read(dstReader, asio::buffer(copied), kUseAwaitableTuple);
    EXPECT_EQ(copied, data);
    // A successful write to dst shows that Copy neither shut down nor closed its destination when
    // it stopped on the timeout.
    auto [ec, n] = co_await asio::async_write(dst, asio::buffer("x", 1), kUseAwaitableTuple);
    EXPECT_FALSE(ec) << "the copy closed its destination";
  });
}

// What the far side of b sees once the direction a to b has ended, cleanly (a's peer
// stopped sending) or by a failure (a's first read fails).
struct RelayEndCase {
  const char* name;
  bool aFails;
  RelayOptions options;
  bool bPeerReadsEnd;  // the end was passed on to b
  bool bPeerCanWrite;  // b is still open for the opposite direction
};

void PrintTo(const RelayEndCase& c, std::ostream* os) { *os << c.name; }

class RelayEnd : public ::testing::TestWithParam<RelayEndCase> {};

TEST_P(RelayEnd, EachDirectionEndIsHandledAsAsked) {
  const RelayEndCase& c = GetParam();
  asio::io_context io;
  testing::RunAsync(io, [&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // failAt 1 makes the first operation on a fail, so the a-to-b copy stops on its first read; 0
    // leaves a working.
    auto [a, aPeer] = MakePipe(ex, PipeOptions{.failAt = c.aFails ? 1u : 0u});
    auto [b, bPeer] = MakePipe(ex);
    std::pair<CopyResult, CopyResult> results;
    auto relay = [&]() -> Awaitable<void> { results = co_await RelayBothWays(a, b, c.options); };
    auto observe = [&]() -> Awaitable<void> {
      // For a clean end, a's peer stops sending, so the a-to-b copy reads eof.
      if (!c.aFails) aPeer.ShutdownSend();
      char byte = 0;
      // The 200 ms deadline bounds this check: when the end is not passed on to b, the read must
      // time out instead of seeing eof.
      bPeer.SetReadDeadline(bPeer.After(200ms));
      auto [readError, n] = co_await bPeer.async_read_some(asio::buffer(&byte, 1), kUseAwaitableTuple);
      EXPECT_EQ(readError == asio::error::eof, c.bPeerReadsEnd) << readError.message();
      if (!c.bPeerReadsEnd) {
        EXPECT_TRUE(IsTimeout(readError)) << readError.message();
      }
      auto [writeError, written] = co_await asio::async_write(bPeer, asio::buffer("x", 1), kUseAwaitableTuple);
      EXPECT_EQ(!writeError, c.bPeerCanWrite) << writeError.message();
      // A byte written into b can travel the b-to-a copy to a's peer only while b stays writable
      // and a has not failed.
      if (c.bPeerCanWrite && !c.aFails) {
        // The opposite direction carries on.
        auto [ec, got] = co_await asio::async_read(aPeer, asio::buffer(&byte, 1), kUseAwaitableTuple);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(byte, 'x');
      }
      // Closing both peers ends whatever direction is still running, so RelayBothWays returns and
      // the && completes.
      bPeer.Close();
      aPeer.Close();
    };
    co_await (relay() && observe());
    // The first result in the pair is ok exactly when a did not fail.
    EXPECT_EQ(results.first.ok(), !c.aFails);
  });
}

// As the rows show, default options half-close b after a clean end and close b entirely after a
// failure; each other row overrides one of the two policies.
INSTANTIATE_TEST_SUITE_P(
    Cases, RelayEnd,
    ::testing::Values(RelayEndCase{"CleanEndHalfCloses", false, {}, true, true},
                      RelayEndCase{"CleanEndLeftAlone", false, {.onCleanEnd = DirectionEnd::kNothing}, false, true},
                      RelayEndCase{"FailureClosesBoth", true, {}, true, false},
                      RelayEndCase{"FailureHalfCloses", true, {.onFailure = DirectionEnd::kHalfClose}, true, true},
                      RelayEndCase{"FailureLeftAlone", true, {.onFailure = DirectionEnd::kNothing}, false, true}),
    [](const ::testing::TestParamInfo<RelayEndCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
