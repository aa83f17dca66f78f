#include "core/stream.h"

#include <gtest/gtest.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include <functional>
#include <string>

#include "core/pipe_stream.h"
#include "core/prepend_stream.h"
#include "core/socket_stream.h"
#include "core/tls_stream.h"
#include "testing/async.h"
#include "testing/test_pki.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator&&;
using asio::experimental::awaitable_operators::operator||;

struct StreamPair {
  Stream a;
  Stream b;
};

// Every kind of stream must honour the same contract; each case makes a connected pair.
struct Kind {
  const char* name;
  std::function<Awaitable<StreamPair>()> make;
  bool shutdownSend = true;
  // Closing ends the connection without a TLS close_notify: the peer may read the
  // "stream truncated" error instead of a clean end of stream.
  bool endMayBeTruncated = false;
};

Awaitable<StreamPair> MakeTcpPair() {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(ex);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  auto server = co_await acceptor.async_accept(asio::use_awaitable);
  co_return StreamPair{MakeTcpStream(std::move(client)), MakeTcpStream(std::move(server))};
}

// Printed in test names instead of the bytes of the record.
void PrintTo(const Kind& kind, std::ostream* os) { *os << kind.name; }

template <typename Tls>
Awaitable<ErrorCode> Handshake(Tls& socket, asio::ssl::stream_base::handshake_type type) {
  auto [ec] = co_await socket.async_handshake(type, kUseAwaitableTuple);
  co_return ec;
}

// Mutual TLS over loopback TCP, both certificates signed by the in-test CA.
Awaitable<StreamPair> MakeTlsPair() {
  static asio::ssl::context serverContext = testing::MakeTlsContext(testing::GetTestPki(), true);
  static asio::ssl::context clientContext = testing::MakeTlsContext(testing::GetTestPki(), false);
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket socket(ex);
  co_await socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  auto accepted = co_await acceptor.async_accept(asio::use_awaitable);
  TlsSocket client(std::move(socket), clientContext);
  TlsSocket server(std::move(accepted), serverContext);
  auto handshakes =
      Handshake(client, asio::ssl::stream_base::client) && Handshake(server, asio::ssl::stream_base::server);
  auto [clientResult, serverResult] = co_await std::move(handshakes);
  EXPECT_FALSE(clientResult) << clientResult.message();
  EXPECT_FALSE(serverResult) << serverResult.message();
  co_return StreamPair{MakeTlsStream(std::move(client)), MakeTlsStream(std::move(server))};
}

// Mutual TLS over an in-memory pipe: TLS carried by another Stream, as through a TLS
// connection to an outbound proxy.
Awaitable<StreamPair> MakeTlsOverPipePair() {
  static asio::ssl::context serverContext = testing::MakeTlsContext(testing::GetTestPki(), true);
  static asio::ssl::context clientContext = testing::MakeTlsContext(testing::GetTestPki(), false);
  auto ex = co_await asio::this_coro::executor;
  auto [a, b] = MakePipe(ex);
  TlsOverStream client(std::move(a), clientContext);
  TlsOverStream server(std::move(b), serverContext);
  auto handshakes =
      Handshake(client, asio::ssl::stream_base::client) && Handshake(server, asio::ssl::stream_base::server);
  auto [clientResult, serverResult] = co_await std::move(handshakes);
  EXPECT_FALSE(clientResult) << clientResult.message();
  EXPECT_FALSE(serverResult) << serverResult.message();
  co_return StreamPair{MakeTlsStream(std::move(client)), MakeTlsStream(std::move(server))};
}

Awaitable<StreamPair> MakeUnixPair() {
  auto ex = co_await asio::this_coro::executor;
  asio::local::stream_protocol::socket a(ex), b(ex);
  asio::local::connect_pair(a, b);
  co_return StreamPair{MakeUnixStream(std::move(a)), MakeUnixStream(std::move(b))};
}

Awaitable<StreamPair> MakePipePair() {
  auto ex = co_await asio::this_coro::executor;
  auto [a, b] = MakePipe(ex);
  co_return StreamPair{std::move(a), std::move(b)};
}

Awaitable<StreamPair> MakeShortChunkPipePair() {
  auto ex = co_await asio::this_coro::executor;
  auto [a, b] = MakePipe(ex, PipeOptions{.capacity = 64, .maxChunk = 3});
  co_return StreamPair{std::move(a), std::move(b)};
}

Awaitable<StreamPair> MakePrependedPair() {
  auto ex = co_await asio::this_coro::executor;
  auto [a, b] = MakePipe(ex);
  co_return StreamPair{std::move(a), PrependConn(std::move(b), "")};
}

class StreamContract : public ::testing::TestWithParam<Kind> {
 protected:
  Awaitable<StreamPair> pair() { return GetParam().make(); }
  void expectEndOfStream(const ErrorCode& ec) {
    if (GetParam().endMayBeTruncated && ec == asio::ssl::error::stream_truncated) return;
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
  }
  asio::io_context io;
};

Awaitable<std::string> ReadExactly(Stream& s, std::size_t n) {
  std::string out(n, '\0');
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(out), kUseAwaitableTuple);
  EXPECT_FALSE(ec) << ec.message();
  out.resize(got);
  co_return out;
}

Awaitable<void> WriteAll(Stream& s, std::string_view data) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(data), kUseAwaitableTuple);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(n, data.size());
}

TEST_P(StreamContract, BytesArriveInOrderBothWays) {
  testing::RunAsync(io, [&]() -> Awaitable<void> {
    auto p = co_await pair();
    co_await WriteAll(p.a, "hello from a");
    EXPECT_EQ(co_await ReadExactly(p.b, 12), "hello from a");
    co_await WriteAll(p.b, "and back");
    EXPECT_EQ(co_await ReadExactly(p.a, 8), "and back");
  });
}

TEST_P(StreamContract, GatherWritesArriveWholeAndInOrder) {
  testing::RunAsync(io, [&]() -> Awaitable<void> {
    auto p = co_await pair();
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
  testing::RunAsync(io, [&]() -> Awaitable<void> {
    auto p = co_await pair();
    p.b.SetReadDeadline(After(30ms));
    char c;
    auto [ec, n] = co_await p.b.async_read_some(asio::buffer(&c, 1), kUseAwaitableTuple);
    EXPECT_TRUE(IsTimeout(ec)) << ec.message();
    EXPECT_EQ(n, 0u);
    // A passed deadline fails at once, even with data waiting, and consumes nothing.
    co_await WriteAll(p.a, "x");
    auto [ec2, n2] = co_await p.b.async_read_some(asio::buffer(&c, 1), kUseAwaitableTuple);
    EXPECT_TRUE(IsTimeout(ec2));
    p.b.SetReadDeadline({});
    EXPECT_EQ(co_await ReadExactly(p.b, 1), "x");
  });
}

// Cleared or moved later, the deadline of a pending read no longer ends it at the old time
// (a timer already armed for the old time must look again, not time the read out).
TEST_P(StreamContract, ClearingOrLengtheningTheDeadlineOfAPendingReadKeepsItWaiting) {
  for (const Stream::Clock::duration later : {Stream::Clock::duration::zero(), Stream::Clock::duration(1h)}) {
    testing::RunAsync(io, [&]() -> Awaitable<void> {
      auto p = co_await pair();
      p.b.SetReadDeadline(After(20ms));
      std::string got;
      auto reader = [&]() -> Awaitable<void> { got = co_await ReadExactly(p.b, 3); };
      auto writer = [&]() -> Awaitable<void> {
        p.b.SetReadDeadline(later == Stream::Clock::duration::zero() ? Stream::Clock::time_point{} : After(later));
        asio::steady_timer t(co_await asio::this_coro::executor, 80ms);
        co_await t.async_wait(asio::use_awaitable);
        co_await WriteAll(p.a, "abc");
        t.expires_after(10s);
        co_await t.async_wait(kUseAwaitableTuple);
      };
      co_await (reader() || writer());
      EXPECT_EQ(got, "abc") << "new deadline in " << std::chrono::duration_cast<std::chrono::seconds>(later).count()
                            << " s (0: none)";
    });
  }
}

TEST_P(StreamContract, ShorteningTheDeadlineOfAPendingReadTimesItOut) {
  testing::RunAsync(io, [&]() -> Awaitable<void> {
    auto p = co_await pair();
    p.b.SetReadDeadline(After(1h));
    ErrorCode result;
    auto reader = [&]() -> Awaitable<void> {
      char c;
      auto [ec, n] = co_await p.b.async_read_some(asio::buffer(&c, 1), kUseAwaitableTuple);
      result = ec;
    };
    auto shorten = [&]() -> Awaitable<void> {
      p.b.SetReadDeadline(After(-1s));
      asio::steady_timer t(co_await asio::this_coro::executor, 10s);
      co_await t.async_wait(kUseAwaitableTuple);
    };
    co_await (reader() || shorten());
    EXPECT_TRUE(IsTimeout(result)) << result.message();
  });
}

TEST_P(StreamContract, CancellingAPendingReadAbortsItWithoutLosingLaterBytes) {
  testing::RunAsync(io, [&]() -> Awaitable<void> {
    auto p = co_await pair();
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    char c;
    auto raced =
        co_await (p.b.async_read_some(asio::buffer(&c, 1), kUseAwaitableTuple) || t.async_wait(kUseAwaitableTuple));
    EXPECT_EQ(raced.index(), 1u);
    co_await WriteAll(p.a, "after");
    EXPECT_EQ(co_await ReadExactly(p.b, 5), "after");
  });
}

TEST_P(StreamContract, CloseAbortsPendingReadAndPeerSeesEndOfStream) {
  testing::RunAsync(io, [&]() -> Awaitable<void> {
    auto p = co_await pair();
    ErrorCode pending;
    auto reader = [&]() -> Awaitable<void> {
      char c;
      auto [ec, n] = co_await p.b.async_read_some(asio::buffer(&c, 1), kUseAwaitableTuple);
      pending = ec;
    };
    auto closer = [&]() -> Awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
      co_await t.async_wait(asio::use_awaitable);
      p.b.Close();
      t.expires_after(10s);
      co_await t.async_wait(kUseAwaitableTuple);
    };
    co_await (reader() || closer());
    EXPECT_EQ(pending, asio::error::operation_aborted) << pending.message();
    char c;
    auto [ec, n] = co_await p.a.async_read_some(asio::buffer(&c, 1), kUseAwaitableTuple);
    expectEndOfStream(ec);
  });
}

TEST_P(StreamContract, DestroyingTheLastHandleClosesTheStream) {
  testing::RunAsync(io, [&]() -> Awaitable<void> {
    auto p = co_await pair();
    { Stream gone = std::move(p.b); }
    char c;
    auto [ec, n] = co_await p.a.async_read_some(asio::buffer(&c, 1), kUseAwaitableTuple);
    expectEndOfStream(ec);
  });
}

TEST_P(StreamContract, ShutdownSendDeliversEndOfStreamAndKeepsTheOtherDirection) {
  if (!GetParam().shutdownSend) GTEST_SKIP() << GetParam().name << " streams have no send-side-only shutdown";
  testing::RunAsync(io, [&]() -> Awaitable<void> {
    auto p = co_await pair();
    co_await WriteAll(p.a, "last words");
    EXPECT_FALSE(p.a.ShutdownSend());
    std::string all;
    char buf[64];
    for (;;) {
      auto [ec, n] = co_await p.b.async_read_some(asio::buffer(buf), kUseAwaitableTuple);
      all.append(buf, n);
      if (ec) {
        EXPECT_EQ(ec, asio::error::eof);
        break;
      }
    }
    EXPECT_EQ(all, "last words");
    co_await WriteAll(p.b, "reply");
    EXPECT_EQ(co_await ReadExactly(p.a, 5), "reply");
  });
}

INSTANTIATE_TEST_SUITE_P(Kinds, StreamContract,
                         ::testing::Values(Kind{"Tcp", MakeTcpPair}, Kind{"Unix", MakeUnixPair},
                                           Kind{"Pipe", MakePipePair}, Kind{"ShortChunkPipe", MakeShortChunkPipePair},
                                           Kind{"Prepended", MakePrependedPair}, Kind{"Tls", MakeTlsPair, false, true},
                                           Kind{"TlsOverPipe", MakeTlsOverPipePair, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Stream, TcpAddressesAreHostPortTexts) {
  asio::io_context io;
  testing::RunAsync(io, [&]() -> Awaitable<void> {
    auto p = co_await MakeTcpPair();
    EXPECT_EQ(p.a.RemoteAddress(), p.b.LocalAddress());
    EXPECT_EQ(p.a.LocalAddress().rfind("127.0.0.1:", 0), 0u) << p.a.LocalAddress();
  });
}

TEST(Stream, WriteDeadlineExpiresWhenThePeerDoesNotRead) {
  asio::io_context io;
  testing::RunAsync(io, [&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = MakePipe(ex, PipeOptions{.capacity = 4});
    a.SetWriteDeadline(After(30ms));
    auto [ec, n] = co_await asio::async_write(a, asio::buffer(std::string(10, 'z')), kUseAwaitableTuple);
    EXPECT_TRUE(IsTimeout(ec)) << ec.message();
    EXPECT_EQ(n, 4u);  // what fit before the reader stalled
  });
}

TEST(Pipe, WritesToAClosedPeerFailWithBrokenPipe) {
  asio::io_context io;
  testing::RunAsync(io, [&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = MakePipe(ex);
    b.Close();
    auto [ec, n] = co_await asio::async_write(a, asio::buffer("x", 1), kUseAwaitableTuple);
    EXPECT_EQ(ec, asio::error::broken_pipe);
    auto [ec2, n2] = co_await asio::async_write(b, asio::buffer("x", 1), kUseAwaitableTuple);
    EXPECT_EQ(ec2, asio::error::bad_descriptor);
  });
}

TEST(PrependConn, ReplaysDetectedBytesThenContinuesWithTheStream) {
  asio::io_context io;
  testing::RunAsync(io, [&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = MakePipe(ex);
    co_await WriteAll(a, "TAIL");
    Stream wrapped = PrependConn(std::move(b), "CVFT");
    // Small reads cross the boundary between replayed and live bytes.
    std::string got;
    char buf[3];
    while (got.size() < 8) {
      auto [ec, n] = co_await wrapped.async_read_some(asio::buffer(buf), kUseAwaitableTuple);
      EXPECT_FALSE(ec);
      got.append(buf, n);
    }
    EXPECT_EQ(got, "CVFTTAIL");
    co_await WriteAll(wrapped, "back");
    EXPECT_EQ(co_await ReadExactly(a, 4), "back");
    wrapped.SetReadDeadline(After(20ms));
    auto [ec, n] = co_await wrapped.async_read_some(asio::buffer(buf), kUseAwaitableTuple);
    EXPECT_TRUE(IsTimeout(ec));
    wrapped.Close();
    auto [ec2, n2] = co_await a.async_read_some(asio::buffer(buf), kUseAwaitableTuple);
    EXPECT_EQ(ec2, asio::error::eof);
  });
}

}  // namespace
}  // namespace corvane
