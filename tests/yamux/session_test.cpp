#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/pipe_stream.h"
#include "testing/async.h"
#include "testing/manual_time_source.h"
#include "yamux/frame.h"
#include "yamux/session.h"

namespace corvane::yamux {
namespace {

using corvane::testing::RunAsync;

Awaitable<void> writeAll(Stream& s, const std::vector<uint8_t>& data) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(data), kUseAwaitableTuple);
  EXPECT_FALSE(ec) << ec.message();
}

// Both sessions over an in-memory pipe. At the end both are closed and the loop runs
// until their tasks have finished, so nothing outlives the test.
struct Pair {
  ~Pair() {
    client->Close();
    server->Close();
    io.restart();
    io.run_for(std::chrono::seconds(5));
  }
  explicit Pair(asio::io_context& context, PipeOptions options = {}, Config clientConfig = SessionTunnelConfig())
      : io(context) {
    auto [a, b] = MakePipe(io.get_executor(), options);
    client.emplace(std::move(Session::Client(std::move(a), clientConfig).value()));
    server.emplace(std::move(Session::Server(std::move(b), SessionTunnelConfig()).value()));
  }
  asio::io_context& io;
  std::optional<Session> client;
  std::optional<Session> server;
};

Awaitable<void> echo(Stream s) {
  std::vector<uint8_t> buf(7000);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUseAwaitableTuple);
    if (ec) break;
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kUseAwaitableTuple);
    if (wec) break;
  }
  s.Close();
}

Awaitable<void> echoOne(Session& server) {
  auto accepted = co_await server.Accept();
  EXPECT_TRUE(accepted.ok());
  if (!accepted.ok()) co_return;
  co_await echo(std::move(accepted.value()));
}

// Serves every stream the peer opens until the session ends.
Awaitable<void> echoEvery(Session& session) {
  for (;;) {
    auto accepted = co_await session.Accept();
    if (!accepted.ok()) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, echo(std::move(accepted.value())), asio::detached);
  }
}

TEST(YamuxSession, EchoesThroughShortReadsAndEndsWithEof) {
  asio::io_context io;
  PipeOptions options;
  options.maxChunk = 1000;
  Pair p(io, options);
  RunAsync(io, [&]() -> Awaitable<void> {
    asio::co_spawn(io, echoOne(*p.server), asio::detached);
    auto opened = co_await p.client->Open();
    CO_REQUIRE(opened.ok());
    Stream s = std::move(opened.value());
    std::vector<uint8_t> out(3 * 1024 * 1024);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 31);
    std::vector<uint8_t> in(out.size());
    asio::co_spawn(io, writeAll(s, out), asio::detached);
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(in), kUseAwaitableTuple);
    CO_REQUIRE(!ec);
    EXPECT_EQ(in, out);
    s.Close();
    p.client->Close();
    p.server->Close();
  });
}

// A connection that notes how many bytes the session hands each of its writes.
class WriteSizes final : public StreamImpl {
 public:
  WriteSizes(Stream inner, std::vector<std::size_t>& sizes) : inner_(std::move(inner)), sizes_(sizes) {}
  asio::any_io_executor Executor() const override { return inner_.get_executor(); }
  void ReadSome(asio::mutable_buffer buffer, IoHandler handler) override {
    inner_.async_read_some(buffer, std::move(handler));
  }
  void WriteSome(const ConstBuffers& buffers, IoHandler handler) override {
    sizes_.push_back(buffers.TotalSize());
    inner_.async_write_some(buffers, std::move(handler));
  }
  void Close() override { inner_.Close(); }
  std::string LocalAddress() const override { return inner_.LocalAddress(); }
  std::string RemoteAddress() const override { return inner_.RemoteAddress(); }

 private:
  Stream inner_;
  std::vector<std::size_t>& sizes_;
};

// Writes data in application writes of size bytes each, one after the other.
Awaitable<void> writeInPieces(Stream& s, const std::vector<uint8_t>& data, std::size_t size) {
  for (std::size_t at = 0; at < data.size(); at += size) {
    auto piece = asio::buffer(data.data() + at, std::min(size, data.size() - at));
    auto [ec, n] = co_await asio::async_write(s, piece, kUseAwaitableTuple);
    EXPECT_FALSE(ec) << ec.message();
    if (ec) co_return;
  }
}

// Makes count application writes of writeSize bytes through a session and returns the
// sizes of the writes the session handed its connection; the bytes must arrive intact.
std::vector<std::size_t> connectionWrites(std::size_t writeSize, std::size_t count) {
  asio::io_context io;
  auto [a, b] = MakePipe(io.get_executor(), PipeOptions{.capacity = 1024 * 1024});
  std::vector<std::size_t> sizes;
  auto recorded = Stream(std::make_unique<WriteSizes>(std::move(a), sizes));
  auto client = std::move(Session::Client(std::move(recorded), SessionTunnelConfig()).value());
  auto server = std::move(Session::Server(std::move(b), SessionTunnelConfig()).value());
  RunAsync(io, [&]() -> Awaitable<void> {
    auto opened = co_await client.Open();
    CO_REQUIRE(opened.ok());
    auto accepted = co_await server.Accept();
    CO_REQUIRE(accepted.ok());
    std::vector<uint8_t> out(count * writeSize);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> in(out.size());
    sizes.clear();
    asio::co_spawn(io, writeInPieces(*opened, out, writeSize), asio::detached);
    auto [ec, n] = co_await asio::async_read(*accepted, asio::buffer(in), kUseAwaitableTuple);
    CO_REQUIRE(!ec);
    EXPECT_EQ(in, out);
    opened->Close();
    accepted->Close();
    client.Close();
    server.Close();
  });
  io.restart();
  io.run_for(std::chrono::seconds(5));
  return sizes;
}

constexpr std::size_t kRecordSize = 16 * 1024;

// Framed, a 64 KiB application write is four TLS records and the 48 bytes of its frame
// headers: the session hands it to the connection whole, write after write, so the
// headers' remainder never needs a write (and a system call) of its own.
TEST(YamuxSession, A64KiBWriteGoesToTheConnectionWhole) {
  constexpr std::size_t kWrite = 64 * 1024;
  constexpr std::size_t kWrites = 3;
  const std::size_t framed = kWrite + kWrite / kRecordSize * kHeaderSize;
  EXPECT_EQ(connectionWrites(kWrite, kWrites), std::vector<std::size_t>(kWrites, framed));
}

// Smaller bulk writes are a few records and a short tail of frame headers: the session
// sends the whole records and the tail with the next write's frames, so every write to
// the connection but the last is whole records; the last (nothing follows it) carries
// what is left at once.
TEST(YamuxSession, ShorterBulkWritesGoAsWholeRecordsTheirTailsJoiningTheNext) {
  constexpr std::size_t kWrites = 4;
  for (const std::size_t write : {16 * 1024, 32 * 1024, 48 * 1024}) {
    const std::vector<std::size_t> sizes = connectionWrites(write, kWrites);
    ASSERT_GE(sizes.size(), 2U) << write;
    std::size_t total = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      if (i + 1 < sizes.size()) {
        EXPECT_EQ(sizes[i] % kRecordSize, 0U) << write << " write " << i;
      }
      total += sizes[i];
    }
    EXPECT_EQ(total, kWrites * (write + write / kRecordSize * kHeaderSize)) << write;
  }
}

TEST(YamuxSession, ReadDeadlineTimesOutAndStreamStaysUsable) {
  asio::io_context io;
  Pair p(io);
  RunAsync(io, [&]() -> Awaitable<void> {
    auto opened = co_await p.client->Open();
    CO_REQUIRE(opened.ok());
    Stream s = std::move(opened.value());
    auto accepted = co_await p.server->Accept();
    CO_REQUIRE(accepted.ok());
    Stream peer = std::move(accepted.value());
    uint8_t b[4];
    s.SetReadDeadline(s.After(std::chrono::milliseconds(1)));
    auto [ec, n] = co_await s.async_read_some(asio::buffer(b), kUseAwaitableTuple);
    EXPECT_TRUE(IsTimeout(ec)) << ec.message();
    s.SetReadDeadline({});
    auto [wec, wn] = co_await asio::async_write(peer, asio::buffer("abcd", 4), kUseAwaitableTuple);
    EXPECT_FALSE(wec);
    auto [rec, rn] = co_await asio::async_read(s, asio::buffer(b), kUseAwaitableTuple);
    EXPECT_FALSE(rec);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 4), "abcd");
  });
}

// The session's timers run on its connection's clock: an open the peer never
// acknowledges ends the session exactly when that clock passes the open limit.
TEST(YamuxSession, AnUnacknowledgedOpenEndsTheSessionWhenTheConnectionsClockPassesTheLimit) {
  asio::io_context io;
  auto clock = corvane::testing::ManualTimeSource::New();
  auto [conn, silentPeer] = MakePipe(io.get_executor(), PipeOptions{.time = clock});
  Config config = SessionTunnelConfig();
  config.enableKeepAlive = false;
  auto session = Session::Client(std::move(conn), config);
  ASSERT_TRUE(session.ok()) << session.error();
  RunAsync(io, [&]() -> Awaitable<void> {
    auto opened = co_await session->Open();
    CO_REQUIRE(opened.ok());
    co_await corvane::testing::YieldOnce();
    clock->Advance(config.streamOpenTimeout - std::chrono::seconds(1));
    co_await corvane::testing::YieldOnce();
    EXPECT_FALSE(session->IsClosed());
    clock->Advance(std::chrono::seconds(1));
    co_await session->Done();
    EXPECT_TRUE(Is(session->EndReason(), make_error_code(Errc::stream_open_timeout))) << session->EndReason();
  });
}

TEST(YamuxSession, ShutdownSendEndsOneDirectionAndTheOtherKeepsFlowing) {
  asio::io_context io;
  Pair p(io);
  RunAsync(io, [&]() -> Awaitable<void> {
    auto opened = co_await p.client->Open();
    CO_REQUIRE(opened.ok());
    Stream s = std::move(opened.value());
    co_await asio::async_write(s, asio::buffer("last", 4), kUseAwaitableTuple);
    EXPECT_FALSE(s.ShutdownSend());
    auto accepted = co_await p.server->Accept();
    CO_REQUIRE(accepted.ok());
    Stream peer = std::move(accepted.value());
    // The peer reads what was sent, then the end of that direction...
    uint8_t b[8];
    auto [rec, rn] = co_await asio::async_read(peer, asio::buffer(b, 4), kUseAwaitableTuple);
    EXPECT_FALSE(rec);
    auto [eofEc, eofN] = co_await peer.async_read_some(asio::buffer(b), kUseAwaitableTuple);
    EXPECT_EQ(eofEc, asio::error::eof);
    // ...and still answers, which the half-closed side reads to the peer's own end.
    co_await asio::async_write(peer, asio::buffer("reply", 5), kUseAwaitableTuple);
    peer.Close();
    auto [replyEc, replyN] = co_await asio::async_read(s, asio::buffer(b, 5), kUseAwaitableTuple);
    EXPECT_FALSE(replyEc);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 5), "reply");
    auto [endEc, endN] = co_await s.async_read_some(asio::buffer(b), kUseAwaitableTuple);
    EXPECT_EQ(endEc, asio::error::eof);
    // Writing after the shutdown fails.
    auto [writeEc, writeN] = co_await s.async_write_some(asio::buffer("x", 1), kUseAwaitableTuple);
    EXPECT_TRUE(writeEc);
  });
}

TEST(YamuxSession, CloseEndsStreamsAndAcceptAndTheOtherSide) {
  asio::io_context io;
  Pair p(io);
  RunAsync(io, [&]() -> Awaitable<void> {
    auto opened = co_await p.client->Open();
    CO_REQUIRE(opened.ok());
    Stream s = std::move(opened.value());
    auto accepted = co_await p.server->Accept();
    CO_REQUIRE(accepted.ok());
    p.client->Close();
    uint8_t b[4];
    auto [ec, n] = co_await s.async_read_some(asio::buffer(b), kUseAwaitableTuple);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_TRUE(p.client->IsClosed());
    auto next = co_await p.server->Accept();
    CO_REQUIRE(!next.ok());
    EXPECT_TRUE(Is(next.error(), make_error_code(Errc::session_shutdown)));
    EXPECT_TRUE(p.server->IsClosed());
    auto again = co_await p.client->Open();
    EXPECT_FALSE(again.ok());
  });
}

// The jump proxy's side opens more streams than the agent's session serves at once: the
// excess is reset at once, the first ones are served, and the session goes on.
TEST(YamuxSession, StreamsPastTheInboundLimitAreResetWhileTheFirstWork) {
  constexpr int kLimit = 4;
  constexpr int kExcess = 3;
  asio::io_context io;
  Config limited = SessionTunnelConfig();
  limited.maxInboundStreams = kLimit;
  Pair p(io, {}, limited);
  RunAsync(io, [&]() -> Awaitable<void> {
    asio::co_spawn(io, echoEvery(*p.client), asio::detached);
    std::vector<Stream> streams;
    for (int i = 0; i < kLimit + kExcess; ++i) {
      auto opened = co_await p.server->Open();
      CO_REQUIRE(opened.ok());
      streams.push_back(std::move(opened.value()));
    }
    for (int i = 0; i < kLimit + kExcess; ++i) {
      const std::string text = "stream " + std::to_string(i);
      auto [wec, wn] = co_await asio::async_write(streams[i], asio::buffer(text), kUseAwaitableTuple);
      std::string back(text.size(), '\0');
      auto [rec, rn] = co_await asio::async_read(streams[i], asio::buffer(back), kUseAwaitableTuple);
      if (i < kLimit) {
        EXPECT_FALSE(wec) << i;
        EXPECT_FALSE(rec) << i << ": " << rec.message();
        EXPECT_EQ(back, text);
      } else {
        EXPECT_EQ(rec, make_error_code(Errc::connection_reset)) << i << ": " << rec.message();
      }
    }
    EXPECT_FALSE(p.client->IsClosed());
    EXPECT_FALSE(p.server->IsClosed());
  });
}

}  // namespace
}  // namespace corvane::yamux
