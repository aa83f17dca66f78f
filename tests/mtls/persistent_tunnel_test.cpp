// The persistent agent tunnel against the devstack jump proxy: certificate, connection,
// routing by session name, the web-proxy endpoint, and reconnection with its throttle,
// back-off and cool-down on a virtual clock.

#include "mtls/persistent_tunnel.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <condition_variable>
#include <random>
#include <thread>

#include "devstack_ca_test.h"
#include "sentry/capture_server.h"
#include "sentry/sentry.h"
#include "testing/captured_log.h"
#include "testing/echo_service.h"
#include "testing/manual_time_source.h"
#include "testing/process.h"

namespace corvane::mtls {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// The token the jump proxy is started with (startProxy passes it after --jwt); tests also check
// that it never shows up in the captured log.
constexpr const char* kPersistentJWT = "jwt-persistent-7c21";
constexpr const char* kPersistentAgentUUID = "6a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9";
// Session name that sends a stream to the tunnel's web-proxy endpoint instead of a registered
// session; it is built from the agent UUID, so it only matches this tunnel.
const std::string kWebProxyRoute = std::string("ptunnel-webproxy-") + kPersistentAgentUUID;
// Reconnection waits are whole seconds; the stream loops also poll every 100 or 250 ms.
constexpr auto kReconnectWait = 1s;

// A wall clock the test sets relative to real time.
class OffsetClock final : public Clock {
 public:
  // The offset is whole seconds and may be used to push the tunnel's wall clock ahead of real
  // time, e.g. 240 s to make a 10-minute certificate look as if only 6 minutes remain.
  explicit OffsetClock(std::chrono::seconds offset) : offset_(offset) {}
  Time Now() const override {
    const Time now = DefaultClock()->Now();
    // Goes through Unix seconds, so any sub-second part of the default clock's time is dropped
    // before the offset is added.
    return Time::FromUnix(now.UnixSeconds() + offset_.count());
  }

 private:
  std::chrono::seconds offset_;
};

// A blocking TCP client of the jump proxy's local listeners (the test thread is not an
// event loop).
struct LocalClient {
  asio::io_context io;
  tcp::socket socket{io};

  // A failed connect is recorded as a non-fatal expectation, so the constructor still finishes and
  // the next read or write reports the error too.
  explicit LocalClient(uint16_t port) {
    ErrorCode ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    EXPECT_FALSE(ec) << ec.message();
    // Every read and write is bounded: a lost byte fails the test instead of hanging it.
    const timeval limit{30, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  // asio::write keeps writing until every byte is sent or an error occurs, so a short write shows
  // up only as an error.
  void send(std::string_view bytes) {
    ErrorCode ec;
    asio::write(socket, asio::buffer(bytes), ec);
    EXPECT_FALSE(ec) << ec.message();
  }
  // One line without its line feed ("" on end of stream).
  std::string line() {
    asio::streambuf buffer;
    ErrorCode ec;
    // n counts the bytes up to and including the line feed; n - 1 below drops it, e.g. "OK\n"
    // gives n = 3 and the text "OK".
    const std::size_t n = asio::read_until(socket, buffer, '\n', ec);
    if (ec) return "";
    std::string text(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n - 1);
    return text;
  }
  // Reads until n bytes arrive or the stream ends; on end or error the string is cut to what
  // arrived, so a comparison shows the shortfall rather than trailing zero bytes.
  std::string exactly(std::size_t n) {
    std::string out(n, '\0');
    ErrorCode ec;
    const std::size_t got = asio::read(socket, asio::buffer(out), ec);
    out.resize(got);
    return out;
  }
  // True when the peer closed (end of stream or reset) before sending anything.
  bool closedByPeer() {
    char byte;
    ErrorCode ec;
    // A single-byte read: any byte received makes the result false, and so does a read that
    // returns nothing without an error.
    const std::size_t n = socket.read_some(asio::buffer(&byte, 1), ec);
    return n == 0 && ec;
  }
};

// Each test starts the jump proxy through the base fixture, then a tunnel on the two-thread pool;
// every status the tunnel reports is appended to states for the waits below.
class PersistentTunnelTest : public DevstackCATest {
 protected:
  // A tunnel the test still holds is stopped first, and then the base fixture tears down; tests
  // that stop and reset the tunnel themselves skip the first step.
  void TearDown() override {
    if (tunnel) stopTunnel();
    DevstackCATest::TearDown();
  }

  // Extra arguments go after the token, e.g. {"--cert-validity", "10m"} in the certificate test.
  void startProxy(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--jwt", kPersistentJWT};
    args.insert(args.end(), extra.begin(), extra.end());
    start(args);
  }

  std::string apiURL() const { return "https://127.0.0.1:" + std::to_string(apiPort); }

  // Creates the tunnel (virtual timing and wall clock when given) and starts it.
  void startTunnel(std::string jwt = kPersistentJWT, std::shared_ptr<testing::ManualTimeSource> timing = nullptr,
                   std::shared_ptr<const Clock> clock = nullptr) {
    // The ASSERTs in this void helper only end the helper, so the test carries on after a failed
    // creation with tunnel left empty.
    auto created = PersistentAgentTunnel::NewPersistentAgentTunnel(
        pool.get_executor(), {.AgentUUID = kPersistentAgentUUID, .JumpProxyURL = apiURL(), .JWTToken = std::move(jwt)});
    ASSERT_TRUE(created.ok()) << created.error();
    tunnel = *created;
    // Runs on pool threads; it appends under statesMu and wakes waitForState, which waits on the
    // same condition variable.
    tunnel->SetStatusCallback([this](std::string_view state) {
      std::lock_guard lock(statesMu);
      states.emplace_back(state);
      statesChanged.notify_all();
    });
    // The time source and clock are set before Start, so the first connection attempt already uses
    // them.
    if (timing) tunnel->SetTimeSource(timing);
    if (clock) tunnel->SetClock(std::move(clock));
    // use_future lets the test thread block on the coroutine that runs on the pool; a falsy result
    // counts as a successful start.
    auto started = asio::co_spawn(pool, tunnel->Start(), asio::use_future);
    ASSERT_EQ(started.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(started.get());
  }

  void stopTunnel() {
    // Waits at most 30 s; the future is left behind if Stop hangs, and the assertion then fails
    // the test.
    auto stopped = asio::co_spawn(pool, tunnel->Stop(), asio::use_future);
    ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready) << "Stop did not finish";
  }

  // Waits until state was reported after the first `after` states; returns its index + 1.
  std::size_t waitForState(const std::string& state, std::size_t after = 0) {
    std::unique_lock lock(statesMu);
    std::size_t found = 0;
    // On every wake the scan restarts at `after`, so it finds the earliest match. Returning index
    // + 1 keeps 0 for "not found": with states [connected, disconnected, reconnecting, connected],
    // waitForState("connected", 1) returns 4.
    statesChanged.wait_for(lock, 30s, [&] {
      for (std::size_t i = after; i < states.size(); ++i) {
        if (states[i] == state) {
          found = i + 1;
          return true;
        }
      }
      return false;
    });
    // statesText is called here while statesMu is still held by the unique_lock, which is why it
    // takes no lock itself.
    EXPECT_NE(found, 0u) << "no state " << state << " after " << after << "; states: " << statesText();
    return found;
  }

  // Waits (bounded) for text in the log: lines that follow a state change or a counter
  // may be written just after the test sees it.
  bool logged(const std::string& text) {
    // Polls every 10 ms for up to 10 s of real time.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (log.Text().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  std::vector<std::string> statesSince(std::size_t from) {
    std::lock_guard lock(statesMu);
    // from is clamped to the size, so an index past the end gives an empty vector instead of an
    // invalid iterator.
    return {states.begin() + static_cast<std::ptrdiff_t>(std::min(from, states.size())), states.end()};
  }

  std::string statesText() const {
    std::string out;
    for (const auto& s : states) out += s + " ";
    return out;
  }

  PersistentPorts ports() {
    // A streams port of 0 is taken to mean that the proxy listed no local listeners for this
    // agent.
    const auto found = waitForPersistent(kPersistentAgentUUID);
    EXPECT_NE(found.streams, 0) << proxy->Stdout();
    return found;
  }

  // Accepts one stream of acceptor on the tunnel's side and echoes n bytes back.
  std::future<std::string> echoOne(std::shared_ptr<StreamAcceptor> acceptor, std::size_t n) {
    return asio::co_spawn(pool, echo(std::move(acceptor), n), asio::use_future);
  }
  // Echoes exactly n bytes and then closes its end. Read and write errors are not checked, so a
  // short read returns zero bytes in place of the missing ones. An accept failure comes back as
  // text, so the caller's equality check fails with the reason.
  static Awaitable<std::string> echo(std::shared_ptr<StreamAcceptor> acceptor, std::size_t n) {
    auto accepted = co_await acceptor->Accept();
    if (!accepted.ok()) co_return "accept failed: " + accepted.error().Text();
    std::string got(n, '\0');
    co_await asio::async_read(*accepted, asio::buffer(got), kUseAwaitableTuple);
    co_await asio::async_write(*accepted, asio::buffer(got), kUseAwaitableTuple);
    accepted->Close();
    co_return got;
  }

  // OpenStream run on the pool; futures need a default-constructible result.
  std::optional<Result<Stream>> openStream(std::string name) {
    // The tunnel pointer and the name are coroutine parameters, so they live in the coroutine
    // frame and are not references into this function's locals.
    auto opening = [](std::shared_ptr<PersistentAgentTunnel> tunnel,
                      std::string name) -> Awaitable<std::optional<Result<Stream>>> {
      co_return co_await tunnel->OpenStream(std::move(name));
    }(tunnel, std::move(name));
    auto opened = asio::co_spawn(pool, std::move(opening), asio::use_future);
    // nullopt stands for an OpenStream that did not finish within 20 s; otherwise the tunnel's own
    // result, success or error, is returned.
    if (opened.wait_for(20s) != std::future_status::ready) return std::nullopt;
    return opened.get();
  }

  std::size_t persistentCertificates() {
    std::size_t n = 0;
    // Adds one for each certificate event of kind "persistent" (the bool converts to 0 or 1).
    for (const auto& e : events("certificate")) n += e.at("kind").as_string() == "persistent";
    return n;
  }

  testing::CapturedLog log{true};
  // Two threads run the tunnel and the echo coroutines while the test thread blocks on futures and
  // sockets.
  asio::thread_pool pool{2};
  std::shared_ptr<PersistentAgentTunnel> tunnel;
  std::mutex statesMu;
  std::condition_variable statesChanged;
  std::vector<std::string> states;
};

TEST_F(PersistentTunnelTest, ConnectsAndRoutesStreamsByTheirSessionName) {
  startProxy();
  startTunnel();
  waitForState("connected");
  EXPECT_TRUE(tunnel->HasLiveSession());
  const auto listeners = ports();

  auto acceptor = tunnel->RegisterSession("sess-a");
  // Registering a name that is already registered returns the acceptor it already has, not a new
  // one.
  EXPECT_EQ(tunnel->RegisterSession("sess-a"), acceptor) << "a registered name keeps its acceptor";
  auto echoed = echoOne(acceptor, 5);
  LocalClient client(listeners.streams);
  // On the streams listener the first line is the session name; the bytes after it are the payload
  // that reaches the echo.
  client.send("sess-a\nhello");
  ASSERT_EQ(echoed.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(echoed.get(), "hello");
  EXPECT_EQ(client.exactly(5), "hello");
  // delivered counts the streams the router handed to this session's acceptor.
  EXPECT_EQ(tunnel->RouterFigures().at("sess-a").delivered, 1u);

  // A name nobody registered: the stream is closed.
  LocalClient stranger(listeners.streams);
  stranger.send("nobody\npayload");
  // A stream whose name nobody registered is closed by the tunnel without any reply.
  EXPECT_TRUE(stranger.closedByPeer());
  EXPECT_NE(log.Text().find("[PersistentAgentTunnel] No handler for session nobody, closing stream"), std::string::npos)
      << log.Text();

  // After UnregisterSession the name is unknown again and its acceptor is closed.
  tunnel->UnregisterSession("sess-a");
  // Unregistering closes the acceptor and removes the name's counters from RouterFigures.
  EXPECT_TRUE(acceptor->IsClosed());
  EXPECT_FALSE(tunnel->RouterFigures().contains("sess-a"));
  EXPECT_NE(log.Text().find("[PersistentAgentTunnel] Started for agent " + std::string(kPersistentAgentUUID)),
            std::string::npos);
  // npos means the token text appears nowhere in the log.
  EXPECT_EQ(log.Text().find(kPersistentJWT), std::string::npos) << "the JWT reached the log";
}

TEST_F(PersistentTunnelTest, StreamsTheAgentOpensCarryTheRoutingHeader) {
  startProxy();
  startTunnel();
  waitForState("connected");
  auto stream = openStream("ptunnel-0a1b");
  ASSERT_TRUE(stream.has_value()) << "OpenStream did not finish";
  ASSERT_TRUE(stream->ok()) << stream->error();
  // The jump proxy read the header and recorded the name.
  for (int i = 0; i < 200 && events("agent_stream").empty(); ++i) std::this_thread::sleep_for(25ms);
  const auto seen = events("agent_stream");
  ASSERT_EQ(seen.size(), 1u) << proxy->Stdout();
  EXPECT_EQ(seen[0].at("name").as_string(), "ptunnel-0a1b");
  (*stream)->Close();

  // 256 bytes is one past the 255 limit, so the encoder refuses the name before anything is sent,
  // and OpenStream prefixes the encoder's error.
  auto refused = openStream(std::string(256, 'x'));
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(refused->ok());
  EXPECT_EQ(refused->error().Text(), "session routing header: session ID length 256 out of range [1,255]");
}

TEST_F(PersistentTunnelTest, WebProxyRelaysALargeTransferByteExact) {
  startProxy();
  startTunnel();
  waitForState("connected");
  testing::EchoService target;
  LocalClient client(ports().streams);
  // The route line is followed by a "host port" line; the endpoint answers "OK" before it starts
  // relaying bytes.
  client.send(kWebProxyRoute + "\n127.0.0.1 " + std::to_string(target.Port()) + "\n");
  ASSERT_EQ(client.line(), "OK");

  // 8 << 20 = 8,388,608 pseudo-random bytes; the fixed seed 7 makes every run send the same data.
  std::string data(8 << 20, '\0');
  std::mt19937 random(7);
  std::generate(data.begin(), data.end(), [&] { return static_cast<char>(random()); });
  // The write runs on its own thread because the echoed bytes come back while it is still sending;
  // writing 8 MiB before reading anything would fill the socket buffers in both directions and
  // block.
  std::thread writer([&] { client.send(data); });
  const std::string back = client.exactly(data.size());
  writer.join();
  EXPECT_TRUE(back == data) << "the relayed bytes differ (" << back.size() << " of " << data.size() << ")" << log.Text()
                            << proxy->Stdout();
}

TEST_F(PersistentTunnelTest, WebProxyAnswersBadRequestsWithAnError) {
  startProxy();
  startTunnel();
  waitForState("connected");
  const uint16_t streams = ports().streams;
  // A port nobody listens on: bind one, note it, close it.
  uint16_t closedPort = 0;
  {
    asio::io_context io;
    // Binding to port 0 makes the system pick a free port; the acceptor closes at the end of the
    // block, so nothing is expected to listen there afterwards.
    tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    closedPort = probe.local_endpoint().port();
  }
  struct Case {
    std::string request;
    std::string wantPrefix;
  };
  // 0 and 65536 fall just outside 1..65535; a host with no port or with a third field has the
  // wrong format; a 300-byte host is too long; the closed port turns into a dial error that names
  // the address.
  const Case cases[] = {
      {"example.com 0\n", "ERROR invalid port"},
      {"example.com 65536\n", "ERROR invalid port"},
      {"example.com\n", "ERROR invalid target format"},
      {"example.com 80 extra\n", "ERROR invalid target format"},
      {std::string(300, 'h') + " 80\n", "ERROR invalid target host"},
      {"127.0.0.1 " + std::to_string(closedPort) + "\n", "ERROR dial tcp 127.0.0.1:" + std::to_string(closedPort)},
  };
  for (const auto& c : cases) {
    LocalClient client(streams);
    client.send(kWebProxyRoute + "\n" + c.request);
    const std::string answer = client.line();
    // rfind(prefix, 0) returns 0 only when the answer starts with the prefix.
    EXPECT_EQ(answer.rfind(c.wantPrefix, 0), 0u) << c.request << " → " << answer;
    // The port errors must match exactly, with no detail after the prefix.
    if (c.wantPrefix == "ERROR invalid port") {
      EXPECT_EQ(answer, c.wantPrefix);
    }
    EXPECT_TRUE(client.closedByPeer()) << c.request;
  }
}

TEST_F(PersistentTunnelTest, ALostConnectionIsReestablishedAndSessionsKeepTheirRouters) {
  startProxy();
  startTunnel();
  const std::size_t first = waitForState("connected");
  auto acceptor = tunnel->RegisterSession("sess-b");

  // dropPersistent returns the proxy's HTTP status; 200 means the agent's connection was dropped.
  ASSERT_EQ(dropPersistent(kPersistentAgentUUID), 200);
  const std::size_t back = waitForState("connected", first);
  const auto sequence = statesSince(first);
  ASSERT_GE(sequence.size(), 3u);
  EXPECT_EQ(sequence[0], "disconnected");
  EXPECT_EQ(sequence[1], "reconnecting");
  EXPECT_EQ(sequence[2], "connected");
  // The three states right after the first "connected" are disconnected, reconnecting and
  // connected, so the second "connected" sits at index first + 3.
  EXPECT_EQ(back, first + 3);
  EXPECT_NE(log.Text().find("[PersistentAgentTunnel] Connection lost, requesting reconnect"), std::string::npos);
  EXPECT_TRUE(logged("[PersistentAgentTunnel] Reconnected successfully on attempt 1")) << log.Text();
  // The reconnection kept the certificate from the first connection instead of asking for a new
  // one.
  EXPECT_NE(log.Text().find("[PersistentAgentTunnel] Reusing existing certificate (expires in "), std::string::npos);

  // The acceptor outlives the reconnection, so the same registration serves streams on the new
  // connection.
  EXPECT_FALSE(acceptor->IsClosed());
  auto echoed = echoOne(acceptor, 3);
  // The jump proxy takes the new connection as current a moment after the agent sees it
  // connected; a stream asked for in between has nowhere to go.
  LocalClient client(ports().streams);
  client.send("sess-b\nabc");
  ASSERT_EQ(echoed.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(echoed.get(), "abc");
  EXPECT_EQ(client.exactly(3), "abc");
}

TEST_F(PersistentTunnelTest, ARefusedTokenReportsJwtExpiredAndTheNextRequestUsesTheNewOne) {
  startProxy();
  auto timing = testing::ManualTimeSource::New();
  startTunnel("stale-token", timing);
  // A refused token is reported as "jwt_expired", and then the session is reported "disconnected".
  waitForState("jwt_expired");
  waitForState("disconnected");
  EXPECT_FALSE(tunnel->HasLiveSession());
  EXPECT_NE(log.Text().find("[PersistentAgentTunnel] JWT rejected by jump-proxy (401): "), std::string::npos);
  // The cycle's first attempt is refused too; the second waits on the virtual clock.
  ASSERT_TRUE(timing->WaitForRequests(1, kReconnectWait));
  // The token is replaced before the clock moves, so the attempt that follows the wait already
  // sends the new one.
  tunnel->UpdateJWTToken(kPersistentJWT);
  // Moves the virtual clock by exactly the last delay asked for, which ends that wait and nothing
  // later.
  timing->Advance(timing->Requested(kReconnectWait).back());
  waitForState("connected");
  std::vector<int64_t> statuses;
  for (const auto& e : events("persistent_connect")) statuses.push_back(e.at("status").to_number<int64_t>());
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses.back(), 200);
  // Every connect the proxy logged before the last one was refused with 401, and the last one
  // succeeded with 200.
  EXPECT_TRUE(std::all_of(statuses.begin(), statuses.end() - 1, [](int64_t s) { return s == 401; }));
  EXPECT_EQ(log.Text().find("stale-token"), std::string::npos) << "a JWT reached the log";
}

TEST_F(PersistentTunnelTest, AttemptsBackOffWithJitterThenTheCycleIsExhaustedAndCoolsDown) {
  startProxy();
  // Every failed attempt is reported.
  sentry::testing::CaptureServer reports;
  // A falsy result means Init succeeded, with reports going to the local capture server.
  ASSERT_FALSE(sentry::Init({.DSN = reports.DSN()}));
  auto timing = testing::ManualTimeSource::New();
  startTunnel("refused-token", timing);
  // Attempts 2 to 10 each wait their delay; the clock moves on by exactly that much.
  for (std::size_t i = 1; i <= 9; ++i) {
    ASSERT_TRUE(timing->WaitForRequests(i, kReconnectWait)) << "attempt " << i + 1 << " never waited";
    timing->Advance(timing->Requested(kReconnectWait)[i - 1]);
  }
  ASSERT_TRUE(timing->WaitForRequests(10, kReconnectWait));
  const auto requested = timing->Requested(kReconnectWait);
  // The base delay doubles from 2 s for attempt 2 and is capped at 300 s: attempt 10 would be 2^9
  // = 512 s, so it is 300 s.
  const std::vector<std::chrono::nanoseconds> base = {2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s};
  for (std::size_t i = 0; i < base.size(); ++i) {
    EXPECT_EQ(PersistentAgentTunnel::BaseReconnectDelay(static_cast<int>(i) + 2), base[i]);
    // Jitter adds 10 to 20 percent, e.g. base 2 s gives a delay between 2.2 s and 2.4 s.
    EXPECT_GE(requested[i], base[i] * 110 / 100) << "attempt " << i + 2;
    EXPECT_LE(requested[i], base[i] * 120 / 100) << "attempt " << i + 2;
  }
  // Then the cool-down, reported as exhausted.
  EXPECT_EQ(requested[9], 60s);
  const std::size_t exhausted = waitForState("exhausted");
  ASSERT_TRUE(sentry::Flush(10s));
  std::size_t reconnectReports = 0;
  // Counts only reports whose body carries both the tunnel's component and the reconnect
  // operation.
  for (const auto& request : reports.Requests()) {
    reconnectReports += request.body.find(R"("component":"persistent_agent_tunnel")") != std::string::npos &&
                        request.body.find(R"("operation":"reconnect")") != std::string::npos;
  }
  sentry::Shutdown();
  EXPECT_EQ(reconnectReports, 10u) << "one report per failed attempt of the cycle";
  EXPECT_NE(log.Text().find("[PersistentAgentTunnel] Failed after 10 attempts, signaling exhausted for jump-proxy "
                            "failover, cooling down 1m0s"),
            std::string::npos);
  // Ending the 60 s cool-down starts a new cycle, and "disconnected" must be the very next state
  // after "exhausted".
  timing->Advance(60s);
  // A new cycle follows: "disconnected", then "reconnecting" again.
  const std::size_t disconnected = waitForState("disconnected", exhausted);
  EXPECT_EQ(disconnected, exhausted + 1);
  waitForState("reconnecting", disconnected);
}

TEST_F(PersistentTunnelTest, ThreeCyclesWithinFifteenSecondsAreThrottled) {
  startProxy();
  auto timing = testing::ManualTimeSource::New();
  startTunnel(kPersistentJWT, timing);
  std::size_t seen = waitForState("connected");
  // Two drop-and-reconnect cycles in a row; neither may ask for a sleep of 1 s or more.
  for (int cycle = 1; cycle <= 2; ++cycle) {
    ASSERT_EQ(dropPersistent(kPersistentAgentUUID), 200);
    seen = waitForState("connected", seen);
  }
  EXPECT_EQ(timing->Requested(kReconnectWait).size(), 0u) << "the first two cycles must not wait";

  // The third cycle counts as rapid, and the tunnel reports "throttled" and asks for a 30 s wait
  // before reconnecting.
  ASSERT_EQ(dropPersistent(kPersistentAgentUUID), 200);
  const std::size_t throttled = waitForState("throttled", seen);
  ASSERT_TRUE(timing->WaitForRequests(1, kReconnectWait));
  EXPECT_EQ(timing->Requested(kReconnectWait)[0], 30s);
  EXPECT_NE(log.Text().find("[PersistentAgentTunnel] Rapid reconnect detected (3 cycles in 15s), throttling 30s"),
            std::string::npos);
  // No state may follow "throttled" until the virtual clock has passed the 30 s wait.
  EXPECT_EQ(statesSince(throttled).size(), 0u) << "it must wait before reconnecting";
  timing->Advance(30s);
  const std::size_t reconnecting = waitForState("reconnecting", throttled);
  EXPECT_EQ(reconnecting, throttled + 1);
  waitForState("connected", reconnecting);
}

TEST_F(PersistentTunnelTest, ACertificateIsReusedWithMoreThanFiveMinutesLeft) {
  struct Case {
    std::chrono::seconds clockAhead;  // the certificate is valid for 10 minutes
    std::size_t wantCertificates;
  };
  // With a 10-minute certificate, 240 s ahead leaves about 6 minutes at the reconnection, so it is
  // reused (one certificate); 360 s ahead leaves about 4 minutes, so it is renewed (two
  // certificates).
  const Case cases[] = {{240s, 1}, {360s, 2}};  // 6 minutes left: reused; 4 minutes: renewed
  for (const auto& c : cases) {
    startProxy({"--cert-validity", "10m"});
    startTunnel(kPersistentJWT, nullptr, std::make_shared<OffsetClock>(c.clockAhead));
    const std::size_t first = waitForState("connected");
    ASSERT_EQ(dropPersistent(kPersistentAgentUUID), 200);
    waitForState("connected", first);
    EXPECT_EQ(persistentCertificates(), c.wantCertificates) << "clock ahead " << c.clockAhead.count() << " s";
    // Each case stops the tunnel and the proxy and clears the recorded states, so the next case
    // starts fresh; the lock is released at the end of the iteration.
    stopTunnel();
    tunnel.reset();
    stop();
    std::lock_guard lock(statesMu);
    states.clear();
  }
}

TEST_F(PersistentTunnelTest, ASessionThatDoesNotAcceptHoldsAtMost256StreamsAndBlocksNoOther) {
  startProxy();
  auto timing = testing::ManualTimeSource::New();
  startTunnel(kPersistentJWT, timing);
  waitForState("connected");
  const uint16_t streams = ports().streams;
  auto slow = tunnel->RegisterSession("slow");
  auto fast = tunnel->RegisterSession("fast");

  std::vector<std::unique_ptr<LocalClient>> waiting;
  // kCapacity + 1 streams name the session but carry no payload, and nobody accepts them:
  // kCapacity are handed over and queued, and the last one has to wait, which counts one
  // backpressure wait.
  for (std::size_t i = 0; i < SessionStreamRouter::kCapacity + 1; ++i) {
    waiting.push_back(std::make_unique<LocalClient>(streams));
    waiting.back()->send("slow\n");
  }
  // One real-time deadline bounds both polling loops below.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (tunnel->RouterFigures().at("slow").backpressureWaits < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(tunnel->RouterFigures().at("slow").backpressureWaits, 1u);
  EXPECT_EQ(tunnel->RouterFigures().at("slow").delivered, SessionStreamRouter::kCapacity);

  // Another session's streams flow meanwhile.
  auto echoed = echoOne(fast, 4);
  LocalClient other(streams);
  other.send("fast\nfast");
  ASSERT_EQ(echoed.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(echoed.get(), "fast");

  // Five virtual seconds later the waiting stream is dropped and counted.
  timing->Advance(5s);
  while (tunnel->RouterFigures().at("slow").dropsOverflow < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  const RouterCounters counters = tunnel->RouterFigures().at("slow");
  EXPECT_EQ(counters.dropsOverflow, 1u);
  EXPECT_EQ(counters.delivered, SessionStreamRouter::kCapacity);
  EXPECT_TRUE(logged("[PersistentAgentTunnel] Dropping stream for session slow (overflow or closed)")) << log.Text();
}

TEST_F(PersistentTunnelTest, StopEndsAConnectionAttemptToAnUnresponsiveJumpProxy) {
  // A jump proxy that accepts connections and never answers: the certificate request
  // would wait out its 30 s limit.
  asio::io_context silentIO;
  // The listener is bound but its io_context never runs, so connections are completed by the
  // kernel and never answered.
  tcp::acceptor silent(silentIO, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string url = "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  auto created = PersistentAgentTunnel::NewPersistentAgentTunnel(
      pool.get_executor(), {.AgentUUID = kPersistentAgentUUID, .JumpProxyURL = url, .JWTToken = kPersistentJWT});
  ASSERT_TRUE(created.ok()) << created.error();
  tunnel = *created;
  auto started = asio::co_spawn(pool, tunnel->Start(), asio::use_future);
  // After 300 ms Start must still be pending, which shows the attempt is really stuck on the
  // silent proxy.
  EXPECT_EQ(started.wait_for(300ms), std::future_status::timeout) << "the attempt should still be waiting";

  auto stopped = asio::co_spawn(pool, tunnel->Stop(), asio::use_future);
  // Far below the attempt's own limits (30 s for the request alone).
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready) << "Stop waited for the attempt";
  ASSERT_EQ(started.wait_for(10s), std::future_status::ready) << "Start still waits after the stop";
  EXPECT_FALSE(started.get());
  EXPECT_FALSE(tunnel->HasLiveSession());
}

TEST_F(PersistentTunnelTest, StopIsIdempotentAndClosesEveryAcceptor) {
  startProxy();
  startTunnel();
  waitForState("connected");
  auto acceptor = tunnel->RegisterSession("sess-c");
  stopTunnel();
  EXPECT_TRUE(acceptor->IsClosed());
  EXPECT_FALSE(tunnel->HasLiveSession());
  // A second Stop must finish too, and it must not report "stopped" again.
  stopTunnel();
  std::lock_guard lock(statesMu);
  EXPECT_EQ(std::count(states.begin(), states.end(), "stopped"), 1);
  // RegisterSession after a stop still returns an acceptor, but one that is already closed.
  EXPECT_TRUE(tunnel->RegisterSession("late")->IsClosed()) << "a stopped tunnel routes nothing";
}

}  // namespace
}  // namespace corvane::mtls
