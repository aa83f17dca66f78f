// Interoperability with HashiCorp's yamux over loopback TCP, both ways: our client
// against their server, their client against our server.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <functional>
#include <thread>

#include "core/socket_stream.h"
#include "interop/go_peer.h"
#include "testing/async.h"
#include "yamux/frame.h"
#include "yamux/session.h"

namespace corvane::yamux {
namespace {

using corvane::testing::RunAsync;
using testing::GoPeer;
using tcp = asio::ip::tcp;

#define CO_REQUIRE(cond)                  \
  do {                                    \
    if (!(cond)) {                        \
      ADD_FAILURE() << "failed: " #cond;  \
      co_return;                          \
    }                                     \
  } while (0)

constexpr uint64_t kBulk = 64ull << 20;

std::vector<uint8_t> pattern(std::size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3) ^ seed;
  return b;
}

using Digest = std::array<uint8_t, SHA256_DIGEST_LENGTH>;

Digest sha256(const std::vector<uint8_t>& data) {
  Digest d;
  SHA256(data.data(), data.size(), d.data());
  return d;
}

tcp::endpoint parseEndpoint(const std::string& text) {
  const auto colon = text.rfind(':');
  return {asio::ip::make_address(text.substr(0, colon)), static_cast<unsigned short>(std::stoi(text.substr(colon + 1)))};
}

Config testConfig(uint32_t backlog = 512) {
  Config c = SessionTunnelConfig();
  c.acceptBacklog = backlog;
  return c;
}

Awaitable<std::vector<uint8_t>> readToEnd(Stream& s) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUseAwaitableTuple);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (ec) break;
  }
  co_return out;
}

Awaitable<bool> sendCommand(Stream& s, char c, uint64_t n = 0) {
  std::array<uint8_t, 9> b{static_cast<uint8_t>(c)};
  for (int i = 0; i < 8; ++i) b[1 + i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  const std::size_t size = (c == 'S' || c == 'R') ? 9 : 1;
  auto [ec, w] = co_await asio::async_write(s, asio::buffer(b.data(), size), kUseAwaitableTuple);
  co_return !ec;
}

// ---- Our service, for their client ----------------------------------------------------

Awaitable<void> serveStream(Stream s, Session* session) {
  uint8_t cmd = 0;
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(&cmd, 1), kUseAwaitableTuple);
  if (ec) co_return;
  std::array<uint8_t, 8> len{};
  uint64_t size = 0;
  if (cmd == 'S' || cmd == 'R') {
    auto [lec, ln] = co_await asio::async_read(s, asio::buffer(len), kUseAwaitableTuple);
    if (lec) co_return;
    for (uint8_t b : len) size = size << 8 | b;
  }
  if (cmd == 'E') {
    std::vector<uint8_t> buf(32 * 1024);
    for (;;) {
      auto [rec, rn] = co_await s.async_read_some(asio::buffer(buf), kUseAwaitableTuple);
      if (rec) break;
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), rn), kUseAwaitableTuple);
      if (wec) break;
    }
  } else if (cmd == 'S') {
    const auto data = pattern(size);
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(data), kUseAwaitableTuple);
  } else if (cmd == 'R') {
    std::vector<uint8_t> data(size);
    auto [rec, rn] = co_await asio::async_read(s, asio::buffer(data), kUseAwaitableTuple);
    const Digest d = sha256(data);
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(d), kUseAwaitableTuple);
  } else if (cmd == 'K') {
    session->Close();
  }
  s.Close();
}

Awaitable<void> serveSession(Session* session, bool accept) {
  if (!accept) co_return;
  for (;;) {
    auto s = co_await session->Accept();
    if (!s.ok()) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, serveStream(std::move(s.value()), session), asio::detached);
  }
}

Awaitable<void> acceptOne(tcp::acceptor& acceptor, std::optional<Session>& session, bool accept, uint32_t backlog) {
  auto [ec, socket] = co_await acceptor.async_accept(kUseAwaitableTuple);
  CO_REQUIRE(!ec);
  auto created = Session::Server(MakeTcpStream(std::move(socket)), testConfig(backlog));
  CO_REQUIRE(created.ok());
  session.emplace(std::move(created.value()));
  co_await serveSession(&*session, accept);
}

struct TheirClientCase {
  const char* scenario;
  bool accept;
};

class YamuxInteropTheirClient : public ::testing::TestWithParam<TheirClientCase> {};

TEST_P(YamuxInteropTheirClient, Scenario) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::optional<Session> session;
  asio::co_spawn(io, acceptOne(acceptor, session, GetParam().accept, 512), asio::detached);
  const std::string addr = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  GoPeer peer({"-dial", addr, "-scenario", GetParam().scenario, "-backlog", "1024"});
  auto guard = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  const auto status = peer.Wait(std::chrono::seconds(120));
  asio::post(io, [&] {
    if (session) session->Close();
    acceptor.close();
    guard.reset();
  });
  loop.join();
  ASSERT_TRUE(status.has_value()) << "the Go client did not finish";
  EXPECT_EQ(*status, 0);
  if (std::string(GetParam().scenario) == "shutdown") {
    EXPECT_TRUE(session && session->IsClosed());
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, YamuxInteropTheirClient,
                         ::testing::Values(TheirClientCase{"echo", true}, TheirClientCase{"bulk", true},
                                           TheirClientCase{"ping", true}, TheirClientCase{"backlog", false},
                                           TheirClientCase{"shutdown", true}),
                         [](const auto& info) { return std::string(info.param.scenario); });

// ---- Our client, their server ---------------------------------------------------------

struct OurClient {
  explicit OurClient(std::vector<std::string> args = {"-listen"}, uint32_t backlog = 512) : peer(args) {
    tcp::socket socket(io);
    socket.connect(parseEndpoint(peer.ReadAddress()));
    session.emplace(std::move(Session::Client(MakeTcpStream(std::move(socket)), testConfig(backlog)).value()));
  }
  ~OurClient() {
    session->Close();
    io.restart();
    io.run_for(std::chrono::seconds(5));
  }
  asio::io_context io;
  GoPeer peer;
  std::optional<Session> session;
};

Awaitable<void> echoStream(Session& session, std::size_t size, uint8_t seed, int& ok) {
  auto opened = co_await session.Open();
  CO_REQUIRE(opened.ok());
  Stream s = std::move(opened.value());
  CO_REQUIRE(co_await sendCommand(s, 'E'));
  const auto data = pattern(size, seed);
  std::vector<uint8_t> back(size);
  auto [wec, wn] = co_await asio::async_write(s, asio::buffer(data), kUseAwaitableTuple);
  CO_REQUIRE(!wec);
  auto [rec, rn] = co_await asio::async_read(s, asio::buffer(back), kUseAwaitableTuple);
  CO_REQUIRE(!rec);
  EXPECT_EQ(back, data);
  s.Close();  // FIN: their echo sees end of stream and closes too
  ++ok;
}

TEST(YamuxInteropOurClient, ManyConcurrentEchoStreams) {
  OurClient c;
  int ok = 0;
  RunAsync(c.io, [&]() -> Awaitable<void> {
    for (int i = 0; i < 64; ++i) {
      asio::co_spawn(c.io, echoStream(*c.session, 256 * 1024 + i, static_cast<uint8_t>(i), ok), asio::detached);
    }
    asio::steady_timer poll(c.io);
    while (ok < 64 && !c.session->IsClosed()) {
      poll.expires_after(std::chrono::milliseconds(5));
      co_await poll.async_wait(asio::use_awaitable);
    }
  }, std::chrono::seconds(60));
  EXPECT_EQ(ok, 64);
}

TEST(YamuxInteropOurClient, Transfers64MiBEachWayWithHalfClose) {
  OurClient c;
  RunAsync(c.io, [&]() -> Awaitable<void> {
    const auto data = pattern(kBulk);
    const Digest want = sha256(data);
    {
      auto opened = co_await c.session->Open();
      CO_REQUIRE(opened.ok());
      Stream s = std::move(opened.value());
      CO_REQUIRE(co_await sendCommand(s, 'S', kBulk));
      // Their side sends and closes (FIN): we read to end of stream.
      const auto got = co_await readToEnd(s);
      EXPECT_EQ(got.size(), kBulk);
      EXPECT_TRUE(sha256(got) == want);
      s.Close();
    }
    {
      auto opened = co_await c.session->Open();
      CO_REQUIRE(opened.ok());
      Stream s = std::move(opened.value());
      CO_REQUIRE(co_await sendCommand(s, 'R', kBulk));
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(data), kUseAwaitableTuple);
      CO_REQUIRE(!wec);
      const auto sum = co_await readToEnd(s);
      EXPECT_TRUE(sum.size() == want.size() && std::equal(sum.begin(), sum.end(), want.begin()));
      s.Close();
    }
  }, std::chrono::seconds(100));
}

TEST(YamuxInteropOurClient, AnswersTheirPing) {
  OurClient c;
  RunAsync(c.io, [&]() -> Awaitable<void> {
    auto opened = co_await c.session->Open();
    CO_REQUIRE(opened.ok());
    Stream s = std::move(opened.value());
    CO_REQUIRE(co_await sendCommand(s, 'P'));
    const auto answer = co_await readToEnd(s);
    EXPECT_EQ(std::string(answer.begin(), answer.end()), "ok");
  });
}

TEST(YamuxInteropOurClient, TheirFullBacklogResetsThe513thStream) {
  OurClient c({"-listen", "-noaccept"}, 1024);
  RunAsync(c.io, [&]() -> Awaitable<void> {
    std::vector<Stream> streams;
    for (int i = 0; i < 513; ++i) {
      auto opened = co_await c.session->Open();
      CO_REQUIRE(opened.ok());
      streams.push_back(std::move(opened.value()));
    }
    uint8_t b;
    auto [ec, n] = co_await streams.back().async_read_some(asio::buffer(&b, 1), kUseAwaitableTuple);
    EXPECT_EQ(ec, make_error_code(Errc::connection_reset)) << ec.message();
    EXPECT_FALSE(c.session->IsClosed());
  });
}

TEST(YamuxInteropOurClient, TheirSessionShutdownEndsOurActiveStreams) {
  OurClient c;
  RunAsync(c.io, [&]() -> Awaitable<void> {
    std::vector<Stream> streams;
    for (int i = 0; i < 8; ++i) {
      auto opened = co_await c.session->Open();
      CO_REQUIRE(opened.ok());
      streams.push_back(std::move(opened.value()));
      CO_REQUIRE(co_await sendCommand(streams.back(), 'E'));
    }
    auto killer = co_await c.session->Open();
    CO_REQUIRE(killer.ok());
    CO_REQUIRE(co_await sendCommand(killer.value(), 'K'));
    for (auto& s : streams) {
      const auto rest = co_await readToEnd(s);
      EXPECT_TRUE(rest.empty());
    }
    auto accepted = co_await c.session->Accept();
    EXPECT_FALSE(accepted.ok());
    EXPECT_TRUE(c.session->IsClosed());
  });
}

// Frames read from a raw connection until it ends or until stop says so.
std::vector<Header> readFrames(tcp::socket& socket, const std::function<bool(const Header&)>& stop) {
  std::vector<Header> frames;
  std::vector<uint8_t> pending;
  std::array<uint8_t, 4096> buf;
  ErrorCode ec;
  while (!ec) {
    const std::size_t n = socket.read_some(asio::buffer(buf), ec);
    pending.insert(pending.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    while (pending.size() >= kHeaderSize) {
      const Header h = DecodeHeader(pending.data());
      const std::size_t size = kHeaderSize + (h.type == 0 ? h.length : 0);
      if (pending.size() < size) break;
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(size));
      frames.push_back(h);
      if (stop(h)) return frames;
    }
  }
  frames.push_back(Header{0xFF, 0, 0, 0, 0});  // marks the end of the connection
  return frames;
}

std::vector<uint8_t> synThenData(bool withSyn) {
  std::vector<uint8_t> bytes(2 * kHeaderSize + 300 * 1024, 0);
  EncodeHeader(Header{0, static_cast<uint8_t>(FrameType::kWindowUpdate), kSyn, 1, 0}, bytes.data());
  EncodeHeader(Header{0, static_cast<uint8_t>(FrameType::kData), 0, 1, 300 * 1024}, bytes.data() + kHeaderSize);
  if (!withSyn) bytes.erase(bytes.begin(), bytes.begin() + kHeaderSize);
  return bytes;
}

// Their server refuses a 300 KiB frame sent before its ACK window update: the session
// ends (its go-away, code 1, is queued but often lost to the immediate close).
TEST(YamuxInteropOurClient, TheirServerRefusesAFrameBeyondTheInitialWindow) {
  GoPeer peer({"-listen"});
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(parseEndpoint(peer.ReadAddress()));
  ErrorCode writeEc;  // their close may reset the connection before all of it is written
  asio::write(socket, asio::buffer(synThenData(true)), writeEc);
  const auto frames = readFrames(socket, [](const Header&) { return false; });
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().version, 0xFF) << "the connection ends";
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
    const Header& h = frames[i];
    if (h.type == static_cast<uint8_t>(FrameType::kGoAway)) {
      EXPECT_EQ(h.length, 1u);
    }
    EXPECT_NE(h.type, static_cast<uint8_t>(FrameType::kData));
  }
}

// After their ACK window update (1 MiB maximum) the same frame is accepted: the stream
// is served (their service closes it on the unknown command: FIN) and the session lives.
TEST(YamuxInteropOurClient, TheirServerAcceptsTheFrameAfterItsAck) {
  GoPeer peer({"-listen"});
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(parseEndpoint(peer.ReadAddress()));
  std::vector<uint8_t> syn(kHeaderSize);
  EncodeHeader(Header{0, static_cast<uint8_t>(FrameType::kWindowUpdate), kSyn, 1, 0}, syn.data());
  asio::write(socket, asio::buffer(syn));
  const auto ack = readFrames(socket, [](const Header& h) { return (h.flags & kAck) != 0; });
  ASSERT_EQ(ack.back().flags & kAck, kAck);
  EXPECT_EQ(ack.back().length, 786432u);
  asio::write(socket, asio::buffer(synThenData(false)));
  const auto fin = readFrames(socket, [](const Header& h) { return (h.flags & kFin) != 0; });
  EXPECT_EQ(fin.back().flags & kFin, kFin) << "stream served, session alive";
}

}  // namespace
}  // namespace corvane::yamux
