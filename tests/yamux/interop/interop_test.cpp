// Interoperability with HashiCorp's yamux over loopback TCP and loopback mutual TLS,
// both ways: our client against their server, their client against our server.

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <stdlib.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <thread>

#include "core/socket_stream.h"
#include "core/tls_stream.h"
#include "interop/go_peer.h"
#include "testing/async.h"
#include "testing/test_pki.h"
#include "yamux/frame.h"
#include "yamux/session.h"

namespace corvane::yamux {
namespace {

using corvane::testing::RunAsync;
using testing::GoPeer;
using tcp = asio::ip::tcp;

// 64 << 20 is 67,108,864 bytes, the size of the bulk transfer in each direction.
constexpr uint64_t kBulk = 64ull << 20;

std::vector<uint8_t> pattern(std::size_t n, uint8_t seed = 0) {
  std::vector<uint8_t> b(n);
  // Byte i is (i*7+3) cut to 8 bits, xored with seed; with seed 0, bytes 0 and 1 are 3 and 10.
  // Different seeds give concurrent streams different data.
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
  return {asio::ip::make_address(text.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(text.substr(colon + 1)))};
}

enum class Transport { kTcp, kTls };

std::string transportName(const ::testing::TestParamInfo<Transport>& info) {
  // The suffix gtest adds to each parameterized test name.
  return info.param == Transport::kTls ? "Tls" : "Tcp";
}

// The test PKI as files for the Go peer, written once per process into the test's
// temporary directory.
const std::string& pkiDir() {
  // A function-local static, so the directory is created and filled only on the first call.
  // mkdtemp replaces the XXXXXX in place, which is why the string's own buffer is passed. A
  // failure is reported, but the path is still returned.
  static const std::string dir = [] {
    std::string path = ::testing::TempDir() + "yamux_interop_pki_XXXXXX";
    if (mkdtemp(path.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    corvane::testing::WriteTestPki(corvane::testing::GetTestPki(), path);
    return path;
  }();
  return dir;
}

// The Go peer's arguments: its role's arguments, plus its certificate over TLS.
std::vector<std::string> peerArgs(Transport transport, std::vector<std::string> args) {
  if (transport == Transport::kTls) {
    // The role is read from the arguments: "-listen" marks their server, which gets the server
    // pair; otherwise it gets the client pair. Both trust ca.pem.
    const bool server = std::find(args.begin(), args.end(), "-listen") != args.end();
    const std::string own = pkiDir() + (server ? "/server" : "/client");
    args.insert(args.end(), {"-ca", pkiDir() + "/ca.pem", "-cert", own + ".pem", "-key", own + ".key"});
  }
  return args;
}

asio::ssl::context& tlsContext(bool server) {
  // Each context is built once, on first use, and shared by every test in the process.
  static asio::ssl::context serverContext = corvane::testing::MakeTlsContext(corvane::testing::GetTestPki(), true);
  static asio::ssl::context clientContext = corvane::testing::MakeTlsContext(corvane::testing::GetTestPki(), false);
  return server ? serverContext : clientContext;
}

// Our end of a connection to their listening peer: TCP, or TLS after the handshake.
std::optional<Stream> connectTo(asio::io_context& io, const std::string& address, Transport transport) {
  tcp::socket socket(io);
  ErrorCode ec;
  // A blocking connect; a failure gives nullopt instead of throwing.
  socket.connect(parseEndpoint(address), ec);
  if (ec) return std::nullopt;
  if (transport == Transport::kTcp) return MakeTcpStream(std::move(socket));
  // The connected socket moves into the TLS stream, and the client-side handshake runs blocking
  // before the stream is wrapped.
  TlsSocket tls(std::move(socket), tlsContext(false));
  tls.handshake(asio::ssl::stream_base::client, ec);
  if (ec) return std::nullopt;
  return MakeTlsStream(std::move(tls));
}

Config testConfig(uint32_t backlog = 512) {
  // Only the accept backlog differs from SessionTunnelConfig; the default of 512 is the same
  // number their full-backlog test expects them to use.
  Config c = SessionTunnelConfig();
  c.acceptBacklog = backlog;
  return c;
}

Awaitable<std::vector<uint8_t>> readToEnd(Stream& s) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    // Bytes from the read that fails are appended before the loop breaks, so data that arrives
    // with end of stream is kept. An error of any kind ends the loop, and none is reported.
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUseAwaitableTuple);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (ec) break;
  }
  co_return out;
}

Awaitable<bool> sendCommand(Stream& s, char c, uint64_t n = 0) {
  std::array<uint8_t, 9> b{static_cast<uint8_t>(c)};
  // One command byte, then for 'S' and 'R' the count as 8 bytes, most significant first: 'S' with
  // 258 sends 'S', 0, 0, 0, 0, 0, 0, 1, 2. The array is zero past its first byte.
  for (int i = 0; i < 8; ++i) b[1 + i] = static_cast<uint8_t>(n >> (56 - 8 * i));
  const std::size_t size = (c == 'S' || c == 'R') ? 9 : 1;
  auto [ec, w] = co_await asio::async_write(s, asio::buffer(b.data(), size), kUseAwaitableTuple);
  co_return !ec;
}

// ---- Our service, for their client ----------------------------------------------------

Awaitable<void> serveStream(Stream s, Session* session) {
  uint8_t cmd = 0;
  // Our side of the same command protocol: a command byte, then the 8-byte count for 'S' and 'R'
  // only.
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(&cmd, 1), kUseAwaitableTuple);
  if (ec) co_return;
  std::array<uint8_t, 8> len{};
  uint64_t size = 0;
  if (cmd == 'S' || cmd == 'R') {
    auto [lec, ln] = co_await asio::async_read(s, asio::buffer(len), kUseAwaitableTuple);
    if (lec) co_return;
    // Builds the count most significant byte first, the inverse of sendCommand.
    for (uint8_t b : len) size = size << 8 | b;
  }
  // 'E' echoes each chunk until a read fails (for example at their FIN) or a write fails.
  if (cmd == 'E') {
    std::vector<uint8_t> buf(32 * 1024);
    for (;;) {
      auto [rec, rn] = co_await s.async_read_some(asio::buffer(buf), kUseAwaitableTuple);
      if (rec) break;
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(buf.data(), rn), kUseAwaitableTuple);
      if (wec) break;
    }
  } else if (cmd == 'S') {
    // 'S' sends pattern(size) with seed 0, which the peer can regenerate to check. A write error
    // is not checked, because the stream is closed below either way.
    const auto data = pattern(size);
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(data), kUseAwaitableTuple);
  } else if (cmd == 'R') {
    // 'R' reads exactly size bytes and answers with their SHA-256 digest.
    std::vector<uint8_t> data(size);
    auto [rec, rn] = co_await asio::async_read(s, asio::buffer(data), kUseAwaitableTuple);
    const Digest d = sha256(data);
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(d), kUseAwaitableTuple);
  } else if (cmd == 'K') {
    // 'K' closes the whole session, not just this stream; the shutdown scenario relies on this.
    session->Close();
  }
  // Every command ends by closing the stream, and an unknown command does nothing else.
  s.Close();
}

Awaitable<void> serveSession(Session* session, bool accept) {
  // With accept false, nothing is accepted, so their opens stay queued against our backlog.
  if (!accept) co_return;
  for (;;) {
    auto s = co_await session->Accept();
    if (!s.ok()) co_return;
    // Each accepted stream is served by its own detached coroutine on the same executor; the loop
    // ends once Accept fails, for example when the session closes.
    asio::co_spawn(co_await asio::this_coro::executor, serveStream(std::move(s.value()), session), asio::detached);
  }
}

Awaitable<std::optional<Stream>> acceptConnection(tcp::acceptor& acceptor, Transport transport) {
  // Accept or handshake failure gives nullopt; TLS uses the server context and the server-side
  // handshake.
  auto [ec, socket] = co_await acceptor.async_accept(kUseAwaitableTuple);
  if (ec) co_return std::nullopt;
  if (transport == Transport::kTcp) co_return MakeTcpStream(std::move(socket));
  TlsSocket tls(std::move(socket), tlsContext(true));
  auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kUseAwaitableTuple);
  if (hec) co_return std::nullopt;
  co_return MakeTlsStream(std::move(tls));
}

Awaitable<void> acceptOne(tcp::acceptor& acceptor, Transport transport, std::optional<Session>& session, bool accept,
                          uint32_t backlog) {
  // Serves exactly one connection. The session is stored in the caller's optional before serving,
  // so OurServer can reach and close it from the loop thread.
  auto connection = co_await acceptConnection(acceptor, transport);
  CO_REQUIRE(connection.has_value());
  auto created = Session::Server(std::move(*connection), testConfig(backlog));
  CO_REQUIRE(created.ok());
  session.emplace(std::move(created.value()));
  co_await serveSession(&*session, accept);
}

struct TheirClientCase {
  const char* scenario;
  // Whether our server accepts their streams (see serveSession).
  bool accept;
};

// Our server session for their client on loopback: the loop runs on its own thread
// while the test talks to the Go peer; Finish waits for the peer's exit (bounded) and
// closes everything.
class OurServer {
 public:
  OurServer(Transport transport, bool accept, std::vector<std::string> clientArgs)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), guard_(asio::make_work_guard(io_)) {
    // Spawned before the peer starts; nothing runs until the loop thread calls run(), and
    // meanwhile their connection waits in the listen queue.
    asio::co_spawn(io_, acceptOne(acceptor_, transport, session_, accept, 512), asio::detached);
    // "-dial host:port" comes first. With no "-listen" in the arguments, peerArgs gives the Go
    // side the client certificate under TLS.
    clientArgs.insert(clientArgs.begin(), {"-dial", "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port())});
    peer_.emplace(peerArgs(transport, clientArgs));
    // From here on, session_ and acceptor_ are touched only on this thread.
    loop_ = std::thread([this] { io_.run(); });
  }
  ~OurServer() { Finish(std::chrono::seconds(10)); }

  // The Go client's exit status; nullopt when it did not finish within limit.
  std::optional<int> Finish(std::chrono::seconds limit) {
    // The peer is waited for first, so our session stays up while their client runs.
    const auto status = peer_->Wait(limit);
    if (loop_.joinable()) {
      // Shutdown is posted onto the loop thread, which owns the session and the acceptor. Once the
      // guard is reset, run() returns when the remaining work ends, and join waits for that.
      asio::post(io_, [this] {
        if (session_) session_->Close();
        acceptor_.close();
        guard_.reset();
      });
      // A second call, such as the one from the destructor, finds the thread already joined and
      // returns only the peer's cached status.
      loop_.join();
    }
    return status;
  }

  asio::io_context& Io() { return io_; }
  GoPeer& Peer() { return *peer_; }
  // Our session, once their client has connected; use it on the loop's thread.
  std::optional<Session>& Server() { return session_; }

 private:
  // Declared before acceptor_ and guard_, which are built from it; loop_ is joined in the
  // destructor before any member is destroyed.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::optional<Session> session_;
  std::optional<GoPeer> peer_;
  std::thread loop_;
};

// Each case pairs a scenario with a transport.
class YamuxInteropTheirClient : public ::testing::TestWithParam<std::tuple<TheirClientCase, Transport>> {};

TEST_P(YamuxInteropTheirClient, Scenario) {
  const auto& [scenario, transport] = GetParam();
  OurServer server(transport, scenario.accept, {"-scenario", scenario.scenario, "-backlog", "1024"});
  // 120 s bounds how long the Go client may take before it is killed.
  const auto status = server.Finish(std::chrono::seconds(120));
  ASSERT_TRUE(status.has_value()) << "the Go client did not finish";
  EXPECT_EQ(*status, 0);
  if (std::string(scenario.scenario) == "shutdown") {
    // Only the shutdown scenario checks our session, which their 'K' command closed.
    EXPECT_TRUE(server.Server() && server.Server()->IsClosed());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, YamuxInteropTheirClient,
    ::testing::Combine(::testing::Values(TheirClientCase{"echo", true}, TheirClientCase{"bulk", true},
                                         TheirClientCase{"ping", true}, TheirClientCase{"backlog", false},
                                         TheirClientCase{"shutdown", true}),
                       ::testing::Values(Transport::kTcp, Transport::kTls)),
    [](const auto& info) {
      // Names such as "echo_Tls" or "backlog_Tcp".
      return std::string(std::get<0>(info.param).scenario) +
             (std::get<1>(info.param) == Transport::kTls ? "_Tls" : "_Tcp");
    });

// Their client opens a stream, writes and closes it at once, and only then (READY) do
// we accept it: the stream has ended before Accept. It must still be acknowledged, or
// their session closes itself at its open timeout (shortened to 1 s here) and with it
// every stream it carries.
class YamuxInteropStreamEndedBeforeAccept : public ::testing::TestWithParam<Transport> {};

Awaitable<void> acceptAndDrain(Session& session, std::string& received) {
  // Accepts one stream, reads it to its end, and keeps the bytes as text.
  auto accepted = co_await session.Accept();
  CO_REQUIRE(accepted.ok());
  Stream s = std::move(accepted.value());
  const auto bytes = co_await readToEnd(s);
  received.assign(bytes.begin(), bytes.end());
  s.Close();
}

TEST_P(YamuxInteropStreamEndedBeforeAccept, IsAcknowledgedAndTheSessionLives) {
  // accept false: no serving loop, so their stream stays unaccepted until the test sees READY.
  OurServer server(GetParam(), false, {"-scenario", "openclose", "-open-timeout", "1s"});
  const std::string ready = server.Peer().ReadLine();
  std::string received;
  // Posted because Server() must be used on the loop thread, which also runs acceptAndDrain. If
  // the line is not READY, nothing is accepted and the checks below fail.
  if (ready == "READY") {
    asio::post(server.Io(),
               [&] { asio::co_spawn(server.Io(), acceptAndDrain(*server.Server(), received), asio::detached); });
  }
  // received is written on the loop thread; join inside Finish makes it visible here.
  const auto status = server.Finish(std::chrono::seconds(30));
  EXPECT_EQ(ready, "READY");
  ASSERT_TRUE(status.has_value()) << "the Go client did not finish";
  // Their last check is a ping answered after the open timeout: both sessions lived.
  EXPECT_EQ(*status, 0) << "their session ended: the stream was not acknowledged";
  // The stream's data still arrives although it ended before Accept.
  EXPECT_EQ(received, "hello");
}

// The scenario runs over TCP and over TLS.
INSTANTIATE_TEST_SUITE_P(Transports, YamuxInteropStreamEndedBeforeAccept,
                         ::testing::Values(Transport::kTcp, Transport::kTls), transportName);

// ---- Our client, their server ---------------------------------------------------------

struct OurClient {
  // The peer member is built first and prints its address, which the body reads before connecting.
  explicit OurClient(Transport transport, std::vector<std::string> args = {"-listen"}, uint32_t backlog = 512)
      : peer(peerArgs(transport, args)) {
    auto connection = connectTo(io, peer.ReadAddress(), transport);
    EXPECT_TRUE(connection.has_value()) << "could not connect to the Go peer";
    // A failed connection leaves session empty; every test then stops at ASSERT_TRUE(c.session).
    if (connection) session.emplace(std::move(Session::Client(std::move(*connection), testConfig(backlog)).value()));
  }
  // Members are destroyed in reverse order, so the session is closed here before peer's destructor
  // closes its stdin. restart is needed because the earlier run had stopped the io_context.
  // Running up to 5 s lets the close reach the peer.
  ~OurClient() {
    if (!session) return;
    session->Close();
    io.restart();
    io.run_for(std::chrono::seconds(5));
  }
  asio::io_context io;
  GoPeer peer;
  std::optional<Session> session;
};

class YamuxInteropOurClient : public ::testing::TestWithParam<Transport> {};

// One echo round: 'E', size bytes written, the same number read back and compared. ok is counted
// only when the stream gets this far.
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

TEST_P(YamuxInteropOurClient, ManyConcurrentEchoStreams) {
  OurClient c(GetParam());
  ASSERT_TRUE(c.session);
  int ok = 0;
  RunAsync(
      c.io,
      [&]() -> Awaitable<void> {
        // 64 streams of 262,144 to 262,207 bytes, each with its own length and seed, so crossed or
        // truncated data would show.
        for (int i = 0; i < 64; ++i) {
          asio::co_spawn(c.io, echoStream(*c.session, 256 * 1024 + i, static_cast<uint8_t>(i), ok), asio::detached);
        }
        asio::steady_timer poll(c.io);
        // Polls every 5 ms until all 64 finish or the session ends; RunAsync bounds the whole run
        // at 60 s.
        while (ok < 64 && !c.session->IsClosed()) {
          poll.expires_after(std::chrono::milliseconds(5));
          co_await poll.async_wait(asio::use_awaitable);
        }
      },
      std::chrono::seconds(60));
  EXPECT_EQ(ok, 64);
}

TEST_P(YamuxInteropOurClient, Transfers64MiBEachWayWithHalfClose) {
  OurClient c(GetParam());
  ASSERT_TRUE(c.session);
  RunAsync(
      c.io,
      [&]() -> Awaitable<void> {
        // One buffer and one digest serve both directions.
        const auto data = pattern(kBulk);
        const Digest want = sha256(data);
        {
          auto opened = co_await c.session->Open();
          CO_REQUIRE(opened.ok());
          Stream s = std::move(opened.value());
          // They send kBulk bytes of pattern seed 0, which matches data, then FIN.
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
          // They read kBulk bytes and answer with the SHA-256 of what they read, then close, so
          // readToEnd yields just the digest.
          CO_REQUIRE(co_await sendCommand(s, 'R', kBulk));
          auto [wec, wn] = co_await asio::async_write(s, asio::buffer(data), kUseAwaitableTuple);
          CO_REQUIRE(!wec);
          const auto sum = co_await readToEnd(s);
          EXPECT_TRUE(sum.size() == want.size() && std::equal(sum.begin(), sum.end(), want.begin()));
          s.Close();
        }
      },
      std::chrono::seconds(100));
}

TEST_P(YamuxInteropOurClient, AnswersTheirPing) {
  OurClient c(GetParam());
  ASSERT_TRUE(c.session);
  RunAsync(c.io, [&]() -> Awaitable<void> {
    auto opened = co_await c.session->Open();
    CO_REQUIRE(opened.ok());
    Stream s = std::move(opened.value());
    // Passes only when their service writes exactly "ok" and then ends the stream.
    CO_REQUIRE(co_await sendCommand(s, 'P'));
    const auto answer = co_await readToEnd(s);
    EXPECT_EQ(std::string(answer.begin(), answer.end()), "ok");
  });
}

TEST_P(YamuxInteropOurClient, TheirFullBacklogResetsThe513thStream) {
  // Their server accepts nothing. Our own backlog is 1024, so all 513 of our unacknowledged opens
  // fit within it; the limit under test is theirs.
  OurClient c(GetParam(), {"-listen", "-noaccept"}, 1024);
  ASSERT_TRUE(c.session);
  RunAsync(c.io, [&]() -> Awaitable<void> {
    std::vector<Stream> streams;
    for (int i = 0; i < 513; ++i) {
      auto opened = co_await c.session->Open();
      CO_REQUIRE(opened.ok());
      streams.push_back(std::move(opened.value()));
    }
    uint8_t b;
    // Only the last stream is read; its reset shows as connection_reset while the session stays
    // open.
    auto [ec, n] = co_await streams.back().async_read_some(asio::buffer(&b, 1), kUseAwaitableTuple);
    EXPECT_EQ(ec, make_error_code(Errc::connection_reset)) << ec.message();
    EXPECT_FALSE(c.session->IsClosed());
  });
}

TEST_P(YamuxInteropOurClient, TheirSessionShutdownEndsOurActiveStreams) {
  OurClient c(GetParam());
  ASSERT_TRUE(c.session);
  RunAsync(c.io, [&]() -> Awaitable<void> {
    std::vector<Stream> streams;
    // Eight streams are left in echo mode without data; their session is then ended through a
    // ninth stream with 'K'.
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
      // Each echo stream ends with nothing read.
      const auto rest = co_await readToEnd(s);
      EXPECT_TRUE(rest.empty());
    }
    // Accept fails once the session is closed.
    auto accepted = co_await c.session->Accept();
    EXPECT_FALSE(accepted.ok());
    EXPECT_TRUE(c.session->IsClosed());
  });
}

// Each our-client test runs over TCP and over TLS.
INSTANTIATE_TEST_SUITE_P(Transports, YamuxInteropOurClient, ::testing::Values(Transport::kTcp, Transport::kTls),
                         transportName);

// A blocking connection to their listening peer, for hand-made frames.
class RawConnection {
 public:
  RawConnection(Transport transport, const std::string& address) : socket_(io_) {
    // These overloads throw on failure. Under TLS the socket moves into tls_; from then on only
    // tls_ is used, as ReadSome and Write choose.
    socket_.connect(parseEndpoint(address));
    if (transport == Transport::kTls) {
      tls_.emplace(std::move(socket_), tlsContext(false));
      tls_->handshake(asio::ssl::stream_base::client);
    }
  }
  std::size_t ReadSome(asio::mutable_buffer buffer, ErrorCode& ec) {
    return tls_ ? tls_->read_some(buffer, ec) : socket_.read_some(buffer, ec);
  }
  void Write(asio::const_buffer buffer, ErrorCode& ec) {
    if (tls_) {
      asio::write(*tls_, buffer, ec);
    } else {
      asio::write(socket_, buffer, ec);
    }
  }

 private:
  // Declared before socket_, which is built from it.
  asio::io_context io_;
  tcp::socket socket_;
  std::optional<TlsSocket> tls_;
};

// Frames read from a raw connection until it ends or until stop says so.
std::vector<Header> readFrames(RawConnection& connection, const std::function<bool(const Header&)>& stop) {
  std::vector<Header> frames;
  std::vector<uint8_t> pending;
  std::array<uint8_t, 4096> buf;
  ErrorCode ec;
  // Any error, end of stream included, ends the loop; bytes from the failing read are still
  // parsed.
  while (!ec) {
    const std::size_t n = connection.ReadSome(asio::buffer(buf), ec);
    pending.insert(pending.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    while (pending.size() >= kHeaderSize) {
      const Header h = DecodeHeader(pending.data());
      // Only frames of type 0 are followed by a payload of length bytes. Payloads are dropped and
      // only headers kept.
      const std::size_t size = kHeaderSize + (h.type == 0 ? h.length : 0);
      if (pending.size() < size) break;
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(size));
      frames.push_back(h);
      // A frame that satisfies stop is the last element, and no end marker is added.
      if (stop(h)) return frames;
    }
  }
  frames.push_back(Header{0xFF, 0, 0, 0, 0});  // marks the end of the connection
  return frames;
}

std::vector<uint8_t> synThenData(bool withSyn) {
  // A SYN window update for stream 1 with delta 0, then a data frame whose 300 KiB payload is all
  // zero. Without the SYN only the data frame is left.
  std::vector<uint8_t> bytes(2 * kHeaderSize + 300 * 1024, 0);
  EncodeHeader(Header{0, static_cast<uint8_t>(FrameType::kWindowUpdate), kSyn, 1, 0}, bytes.data());
  EncodeHeader(Header{0, static_cast<uint8_t>(FrameType::kData), 0, 1, 300 * 1024}, bytes.data() + kHeaderSize);
  if (!withSyn) bytes.erase(bytes.begin(), bytes.begin() + kHeaderSize);
  return bytes;
}

// Their server refuses a 300 KiB frame sent before its ACK window update: the session
// ends (its go-away, code 1, is queued but often lost to the immediate close). Their
// server accepts no streams here: an accepted stream's first read would send the ACK
// and widen the window, racing with the frame.
class YamuxInteropRawFrames : public ::testing::TestWithParam<Transport> {};

TEST_P(YamuxInteropRawFrames, TheirServerRefusesAFrameBeyondTheInitialWindow) {
  GoPeer peer(peerArgs(GetParam(), {"-listen", "-noaccept"}));
  RawConnection connection(GetParam(), peer.ReadAddress());
  ErrorCode writeEc;  // their close may reset the connection before all of it is written
  // 300 KiB is past the 256 KiB a stream may receive before its ACK window update.
  connection.Write(asio::buffer(synThenData(true)), writeEc);
  // Never stopping, so it reads until their side closes.
  const auto frames = readFrames(connection, [](const Header&) { return false; });
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().version, 0xFF) << "the connection ends";
  // Every frame except the end marker: any go-away carries code 1, and no data comes back.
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
TEST_P(YamuxInteropRawFrames, TheirServerAcceptsTheFrameAfterItsAck) {
  GoPeer peer(peerArgs(GetParam(), {"-listen"}));
  RawConnection connection(GetParam(), peer.ReadAddress());
  std::vector<uint8_t> syn(kHeaderSize);
  // Only the SYN; the data waits until their ACK.
  EncodeHeader(Header{0, static_cast<uint8_t>(FrameType::kWindowUpdate), kSyn, 1, 0}, syn.data());
  ErrorCode ec;
  connection.Write(asio::buffer(syn), ec);
  ASSERT_FALSE(ec) << ec.message();
  const auto ack = readFrames(connection, [](const Header& h) { return (h.flags & kAck) != 0; });
  ASSERT_EQ(ack.back().flags & kAck, kAck);
  // 786432 is 768 KiB; added to the 256 KiB initial window, it opens the stream to 1 MiB.
  EXPECT_EQ(ack.back().length, 786432u);
  // The data frame alone now fits. Its first payload byte is 0, which their service reads as the
  // command byte.
  connection.Write(asio::buffer(synThenData(false)), ec);
  ASSERT_FALSE(ec) << ec.message();
  const auto fin = readFrames(connection, [](const Header& h) { return (h.flags & kFin) != 0; });
  EXPECT_EQ(fin.back().flags & kFin, kFin) << "stream served, session alive";
}

// Raw-frame tests run over TCP and over TLS.
INSTANTIATE_TEST_SUITE_P(Transports, YamuxInteropRawFrames, ::testing::Values(Transport::kTcp, Transport::kTls),
                         transportName);

}  // namespace
}  // namespace corvane::yamux
