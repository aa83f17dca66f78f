/*
 * Tests concrete streams beyond the shared contract. It covers TCP address texts and keep-alive
 * settings, write and read deadlines driven by a manually advanced clock, and the errors a pipe
 * gives after a close or an injected failure. It also covers PrependConn replaying detected bytes
 * before the live stream. Deadlines are set with After on the stream's own time source, and a
 * helper coroutine yields once before advancing a ManualTimeSource, so the blocked operation is
 * already waiting when time moves.
 */
#include "core/stream.h"

#if !defined(_WIN32)
#include <netinet/tcp.h>
#endif

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <string>

#include "core/pipe_stream.h"
#include "core/prepend_stream.h"
#include "core/socket_stream.h"
#include "testing/async.h"
#include "testing/manual_time_source.h"
#include "testing/stream_contract.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator&&;
using testing::ReadExactly;
using testing::WriteAll;
using testing::YieldOnce;

TEST(Stream, TcpAddressesAreHostPortTexts) {
  asio::io_context io;
  testing::RunAsync(io, [&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client(ex);
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    Stream a = MakeTcpStream(std::move(client));
    Stream b = MakeTcpStream(co_await acceptor.async_accept(asio::use_awaitable));
    // Each end's remote address is the other end's local address, both as host:port text.
    EXPECT_EQ(a.RemoteAddress(), b.LocalAddress());
    // rfind at position 0 is a prefix test: the local address must start with the loopback host
    // and a colon.
    EXPECT_EQ(a.LocalAddress().rfind("127.0.0.1:", 0), 0u) << a.LocalAddress();
  });
}

TEST(Stream, KeepAliveAndItsPeriodAreSetOnAConnectedSocket) {
  asio::io_context io;
  testing::RunAsync(io, [&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client(ex);
    co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
    const ErrorCode enabled = SetKeepAlive(client);
    EXPECT_FALSE(enabled) << enabled.message();
    // The 30 s period is applied as the idle time before probes, which is read back below in whole
    // seconds.
    const ErrorCode period = SetKeepAlivePeriod(client, 30s);
    EXPECT_FALSE(period) << period.message();
    asio::socket_base::keep_alive on;
    client.get_option(on);
    EXPECT_TRUE(on.value());
#if !defined(_WIN32)  // Windows has no getter for the period before Windows 10 1709
    asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE> idle;
    client.get_option(idle);
    EXPECT_EQ(idle.value(), 30);
#endif
  });
}

TEST(Stream, WriteDeadlineExpiresWhenThePeerDoesNotRead) {
  asio::io_context io;
  auto clock = testing::ManualTimeSource::New();
  testing::RunAsync(io, [&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // With capacity 4 and no reader, only 4 of the 10 bytes fit, so the write stays blocked until
    // the deadline fires.
    auto [a, b] = MakePipe(ex, PipeOptions{.capacity = 4, .time = clock});
    a.SetWriteDeadline(a.After(30ms));
    auto expire = [&]() -> Awaitable<void> {
      co_await YieldOnce();
      // Advancing the manual clock by exactly the 30 ms deadline expires it without any real time
      // passing.
      clock->Advance(30ms);
    };
    const std::string data(10, 'z');
    auto write = [&]() -> Awaitable<testing::IoResult> {
      auto [ec, n] = co_await asio::async_write(a, asio::buffer(data), kUseAwaitableTuple);
      co_return testing::IoResult{ec, n};
    };
    auto writing = write() && expire();
    auto [ec, n] = co_await std::move(writing);
    EXPECT_TRUE(IsTimeout(ec)) << ec.message();
    EXPECT_EQ(n, 4u);  // what fit before the reader stalled
  });
}

TEST(Pipe, WritesToAClosedPeerFailWithBrokenPipe) {
  asio::io_context io;
  testing::RunAsync(io, [&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = MakePipe(ex);
    // After b closes, writes on a fail with broken_pipe, while writing on the closed b itself
    // gives bad_descriptor.
    b.Close();
    auto [ec, n] = co_await asio::async_write(a, asio::buffer("x", 1), kUseAwaitableTuple);
    EXPECT_EQ(ec, asio::error::broken_pipe);
    auto [ec2, n2] = co_await asio::async_write(b, asio::buffer("x", 1), kUseAwaitableTuple);
    EXPECT_EQ(ec2, asio::error::bad_descriptor);
  });
}

// From the chosen operation on, every read and write of the first end fails with the
// chosen error and moves nothing; the second end and the operations before are untouched.
TEST(Pipe, FailsTheNthAndEveryLaterOperationOfTheFirstEndOnDemand) {
  asio::io_context io;
  testing::RunAsync(io, [&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // failAt counts operations on a only; b's reads and writes do not advance it.
    auto [a, b] = MakePipe(ex, PipeOptions{.failAt = 3, .failWith = asio::error::connection_aborted});
    co_await WriteAll(a, "one");  // operation 1
    EXPECT_EQ(co_await ReadExactly(b, 3), "one");
    co_await WriteAll(b, "two");
    EXPECT_EQ(co_await ReadExactly(a, 3), "two");  // operation 2
    auto [writeError, written] = co_await asio::async_write(a, asio::buffer("three", 5), kUseAwaitableTuple);
    EXPECT_EQ(writeError, asio::error::connection_aborted);
    // The failed write moves nothing, even though the pipe had room for it.
    EXPECT_EQ(written, 0u);
    // Data is waiting for a, yet a's read, its fourth operation, must still fail.
    co_await WriteAll(b, "four");
    char c;
    auto [readError, read] = co_await a.async_read_some(asio::buffer(&c, 1), kUseAwaitableTuple);
    EXPECT_EQ(readError, asio::error::connection_aborted);
    EXPECT_EQ(read, 0u);
    // Nothing of "three" reached the second end: closing the first shows it empty.
    a.Close();
    auto [eof, none] = co_await b.async_read_some(asio::buffer(&c, 1), kUseAwaitableTuple);
    // eof with 0 bytes confirms that no byte of the failed write was queued for b.
    EXPECT_EQ(eof, asio::error::eof);
    EXPECT_EQ(none, 0u);
  });
}

TEST(PrependConn, ReplaysDetectedBytesThenContinuesWithTheStream) {
  asio::io_context io;
  auto clock = testing::ManualTimeSource::New();
  testing::RunAsync(io, [&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = MakePipe(ex, PipeOptions{.time = clock});
    co_await WriteAll(a, "TAIL");
    // These four bytes are returned before any byte that arrives from the pipe.
    Stream wrapped = PrependConn(std::move(b), "CVFT");
    // Small reads cross the boundary between replayed and live bytes.
    std::string got;
    // The loop collects 8 bytes in reads of at most 3, whether or not a read stops at the end of
    // the replayed bytes.
    char buf[3];
    while (got.size() < 8) {
      auto [ec, n] = co_await wrapped.async_read_some(asio::buffer(buf), kUseAwaitableTuple);
      EXPECT_FALSE(ec);
      got.append(buf, n);
    }
    EXPECT_EQ(got, "CVFTTAIL");
    // Writes go straight through to the wrapped pipe and reach a unchanged.
    co_await WriteAll(wrapped, "back");
    EXPECT_EQ(co_await ReadExactly(a, 4), "back");
    // The wrapper keeps the deadlines, on the wrapped stream's clock.
    wrapped.SetReadDeadline(wrapped.After(20ms));
    auto expire = [&]() -> Awaitable<void> {
      co_await YieldOnce();
      clock->Advance(20ms);
    };
    // ReadOne blocks because a sends nothing more, so only the clock advance can end it, by
    // expiring the 20 ms read deadline.
    auto reading = testing::ReadOne(wrapped) && expire();
    auto [ec, n] = co_await std::move(reading);
    EXPECT_TRUE(IsTimeout(ec));
    wrapped.Close();
    // Closing the wrapper closes the wrapped pipe end, so a reads eof.
    auto [ec2, n2] = co_await a.async_read_some(asio::buffer(buf), kUseAwaitableTuple);
    EXPECT_EQ(ec2, asio::error::eof);
  });
}

}  // namespace
}  // namespace corvane
