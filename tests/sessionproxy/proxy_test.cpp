/*
 * Exercises the session SOCKS5 proxy through scripted byte exchanges. It covers construction
 * errors, the allowlist decision against resolved addresses, counters and log lines, a real
 * loopback dial with relaying, start and stop of the listening mode, and ProxyManager's
 * one-proxy-per-session bookkeeping. Most tests use a FakeNetwork: its FakeDNS answers names, and
 * its dialer records each endpoint and refuses it, so the address dialled can be compared with the
 * one allowed. askProxy runs one connection to completion on its own io_context and returns every
 * byte the proxy wrote.
 */
#include "sessionproxy/proxy.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/pipe_stream.h"
#include "core/socket_stream.h"
#include "core/task_group.h"
#include "sessionproxy/fake_resolver.h"
#include "sessionproxy/proxy_manager.h"
#include "testing/async.h"
#include "testing/captured_log.h"
#include "testing/socks5_exchange.h"

namespace corvane::sessionproxy {
namespace {

using namespace std::string_literals;
namespace ip = boost::asio::ip;
using testing::FakeDNS;

// The client's opening bytes offer a single method, which the proxy accepts with the kChooseNoAuth
// reply that starts every expected answer below.
const std::string kGreeting = "\x05\x01\x00"s;
const std::string kChooseNoAuth = "\x05\x00"s;

// Builds a request: version, command and a zero byte, then the address encoded by its type.
// connectTo uses command 1.
std::string request(uint8_t command, socks5::AddressType type, const std::string& host, uint16_t port) {
  std::string out{static_cast<char>(socks5::kVersion), static_cast<char>(command), 0};
  socks5::AppendAddress(out, socks5::Address{type, host, port});
  return out;
}

std::string connectTo(const std::string& name, uint16_t port) {
  return kGreeting + request(1, socks5::AddressType::kDomain, name, port);
}

std::string reply(socks5::ReplyCode code) { return socks5::EncodeReply(code); }

// A network whose names come from a FakeDNS and whose dials are recorded and refused.
struct FakeNetwork {
  std::shared_ptr<FakeDNS> dns = std::make_shared<FakeDNS>();
  // Held by shared pointer so the dialer lambda, copied into each ProxyNetwork, records into the
  // same vector the test reads.
  std::shared_ptr<std::vector<ip::tcp::endpoint>> dialed = std::make_shared<std::vector<ip::tcp::endpoint>>();

  ProxyNetwork Network() const {
    return ProxyNetwork{.resolve = FakeDNS::Of(dns),
                        .dial = [dialed = dialed](ip::tcp::endpoint endpoint) -> Awaitable<Result<ip::tcp::socket>> {
                          dialed->push_back(endpoint);
                          // Every dial fails with connection refused, so an allowed target always
                          // ends in the kConnectionRefused reply and nothing is relayed.
                          co_return Error::FromCode(asio::error::connection_refused, "dial tcp");
                        }};
  }
};

// Returns only after the proxy has finished serving this one connection, with all the bytes it
// sent back.
std::string askProxy(Proxy& proxy, const std::string& bytes) {
  asio::io_context io;
  auto serve = [&proxy](Stream& conn) { return proxy.ServeOnConnection(conn); };
  return corvane::testing::RunCoroutine<std::string>(
      io, [&] { return corvane::testing::ExchangeWithServer(serve, bytes); });
}

// Records a failure and returns nullptr when construction fails, so callers check for null before
// using it.
std::shared_ptr<Proxy> newProxy(const std::string& allowlist, const FakeNetwork& network) {
  auto made = Proxy::NewProxyForTargets("s-1", allowlist, network.Network());
  EXPECT_TRUE(made.ok()) << made.error();
  return made.ok() ? *made : nullptr;
}

TEST(Proxy, ConstructionFailuresInTheirOrder) {
  // The checks run in a fixed order: empty text, then JSON that is not an array of strings, then
  // an empty array, then an empty session. So an empty session with "[]" reports the array.
  // Entries that ParseHostPattern refuses are dropped, and construction fails only when none are
  // left.
  const struct {
    std::string session;
    std::string allowlist;
    std::string error;
  } cases[] = {
      {"s-1", "", "allowed targets cannot be empty"},
      {"", "", "allowed targets cannot be empty"},
      {"s-1", "[", "invalid targets JSON format: "},
      {"s-1", "[1]", "invalid targets JSON format: "},
      {"s-1", "[]", "at least one target is required"},
      {"", "[]", "at least one target is required"},
      {"", "[\"db.corp\"]", "session ID cannot be empty"},
      {"s-1", R"(["localhost", "127.0.0.1", "0.0.0.0", "169.254.169.254", "metadata"])",
       "whitelist is empty - at least one allowed host is required"},
      {"s-1", R"(["127.0.0.1:8080"])", "whitelist is empty - at least one allowed host is required"},
  };
  for (const auto& c : cases) {
    auto made = Proxy::NewProxyForTargets(c.session, c.allowlist);
    ASSERT_FALSE(made.ok()) << c.allowlist;
    // A prefix match, since the JSON errors carry a parser message after the fixed text.
    EXPECT_TRUE(made.error().Text().starts_with(c.error)) << made.error() << " for " << c.allowlist;
  }
}

// The first lookup of a name reads answers and any later lookup reads laterAnswers, so a second
// lookup by the proxy would show up as a different address.
TEST(Proxy, TheAddressDialledIsTheOneTheDecisionCovered) {
  corvane::testing::CapturedLog log(/*debug=*/true);
  // The first answer decides both the check and the dial. For a network entry the address dialled
  // is one the network covers, even when listed second. For a name entry the first address is
  // dialled whatever it is, since the name itself was allowed.
  const struct {
    const char* what;
    const char* allowlist;
    std::map<std::string, std::vector<std::string>> answers;
    std::map<std::string, std::vector<std::string>> laterAnswers;
    std::string name;
    std::string answer;
    std::vector<std::string> dialed;
  } cases[] = {
      {"an answer that turns to a metadata address after the check is never dialled",
       R"(["10.0.0.0/8"])",
       {{"db.corp", {"10.1.2.3"}}},
       {{"db.corp", {"169.254.169.254"}}},
       "db.corp",
       kChooseNoAuth + reply(socks5::ReplyCode::kConnectionRefused),
       {"10.1.2.3:5432"}},
      {"an answer that turns allowed after a refused one is still refused",
       R"(["10.0.0.0/8"])",
       {{"db.corp", {"169.254.169.254"}}},
       {{"db.corp", {"10.1.2.3"}}},
       "db.corp",
       kChooseNoAuth + reply(socks5::ReplyCode::kNotAllowed),
       {}},
      {"of several addresses, one the network covers is dialled",
       R"(["10.0.0.0/8"])",
       {{"dual.corp", {"192.168.1.1", "10.1.2.3"}}},
       {{"dual.corp", {"192.168.1.1"}}},
       "dual.corp",
       kChooseNoAuth + reply(socks5::ReplyCode::kConnectionRefused),
       {"10.1.2.3:5432"}},
      {"a name entry dials the first address of its one answer",
       R"(["*.corp"])",
       {{"dual.corp", {"192.168.1.1", "10.1.2.3"}}},
       {{"dual.corp", {"10.9.9.9"}}},
       "dual.corp",
       kChooseNoAuth + reply(socks5::ReplyCode::kConnectionRefused),
       {"192.168.1.1:5432"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeNetwork network;
    network.dns->answers = c.answers;
    network.dns->laterAnswers = c.laterAnswers;
    auto proxy = newProxy(c.allowlist, network);
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(askProxy(*proxy, connectTo(c.name, 5432)), c.answer);
    std::vector<std::string> dialed;
    for (const auto& endpoint : *network.dialed) dialed.push_back(EndpointText(endpoint));
    EXPECT_EQ(dialed, c.dialed);
    EXPECT_EQ(network.dns->lookups[c.name], 1) << "one lookup serves both the check and the dial";
  }
}

// Commands 2 and 3 are refused as unsupported. The log still shows an allowed decision for
// db.corp:5432, which only those requests name. Four of the five requests are counted, three
// allowed and one denied. evil.corp:80 is denied because it is not an entry, whatever its address.
TEST(Proxy, RequestsAreCountedAndLogged) {
  corvane::testing::CapturedLog log(/*debug=*/true);
  FakeNetwork network;
  network.dns->answers = {{"db.corp", {"10.1.2.3"}}, {"evil.corp", {"10.6.6.6"}}};
  auto proxy = newProxy(R"(["db.corp:5432", "[2001:db8::1]:22"])", network);
  ASSERT_NE(proxy, nullptr);

  EXPECT_EQ(askProxy(*proxy, kGreeting + request(2, socks5::AddressType::kDomain, "db.corp", 5432)),
            kChooseNoAuth + reply(socks5::ReplyCode::kCommandNotSupported));
  EXPECT_EQ(askProxy(*proxy, kGreeting + request(3, socks5::AddressType::kDomain, "db.corp", 5432)),
            kChooseNoAuth + reply(socks5::ReplyCode::kCommandNotSupported));
  EXPECT_EQ(askProxy(*proxy, connectTo("evil.corp", 80)), kChooseNoAuth + reply(socks5::ReplyCode::kNotAllowed));
  EXPECT_EQ(askProxy(*proxy, kGreeting + request(1, socks5::AddressType::kIPv6, "2001:db8::1", 22)),
            kChooseNoAuth + reply(socks5::ReplyCode::kConnectionRefused));
  // FakeDNS has no answer for nowhere.corp, so the lookup error becomes kHostUnreachable and is
  // logged as a connection error for session s-1.
  EXPECT_EQ(askProxy(*proxy, connectTo("nowhere.corp", 80)),
            kChooseNoAuth + reply(socks5::ReplyCode::kHostUnreachable));

  EXPECT_EQ(proxy->ConnectionsTotal(), 4u);
  EXPECT_EQ(proxy->ConnectionsAllowed(), 3u);
  EXPECT_EQ(proxy->ConnectionsDenied(), 1u);
  const std::string text = log.Text();
  EXPECT_NE(text.find("[SOCKS5] Connection allowed to db.corp:5432"), std::string::npos) << text;
  EXPECT_NE(text.find("[SOCKS5] Connection allowed to 2001:db8::1:22"), std::string::npos) << text;
  EXPECT_NE(text.find("[SOCKS5] Connection denied: evil.corp:80 not in whitelist"), std::string::npos) << text;
  EXPECT_NE(text.find("[SOCKS5] Connection error for session s-1: "), std::string::npos) << text;
  // Only the IPv6 literal reached the dialer; its endpoint text puts the address in brackets.
  ASSERT_EQ(network.dialed->size(), 1u);
  EXPECT_EQ(EndpointText(network.dialed->front()), "[2001:db8::1]:22");
}

TEST(Proxy, TheSystemDialerReachesAllowedTargetsAndMapsARefusal) {
  // A name entry may lead to a loopback address (that is what "*.localhost" is for): a
  // real service on loopback, and a closed loopback port next to it.
  asio::io_context io;
  // Port 0 lets the system choose free ports; closing the second acceptor leaves a loopback port
  // that refuses connections.
  ip::tcp::acceptor open(io, {ip::make_address("127.0.0.1"), 0});
  ip::tcp::acceptor closing(io, {ip::make_address("127.0.0.1"), 0});
  const uint16_t openPort = open.local_endpoint().port();
  const uint16_t closedPort = closing.local_endpoint().port();
  closing.close();
  auto dns = std::make_shared<FakeDNS>();
  dns->answers = {{"app.localhost", {"127.0.0.1"}}};
  // With no dial function given, the proxy dials through the system and really reaches loopback.
  auto made = Proxy::NewProxyForTargets("s-1", R"(["*.localhost"])", ProxyNetwork{.resolve = FakeDNS::Of(dns)});
  ASSERT_TRUE(made.ok()) << made.error();
  Proxy& proxy = **made;

  // A refusal from a real dial maps to the same kConnectionRefused reply the fake dialer produces.
  const std::string refused = askProxy(proxy, connectTo("app.localhost", closedPort));
  EXPECT_EQ(refused, kChooseNoAuth + reply(socks5::ReplyCode::kConnectionRefused));

  corvane::testing::RunAsync(io, [&]() -> Awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    // An in-memory pipe stands in for the client connection. The proxy serves the server end on
    // its own task while this coroutine plays the client.
    auto [client, server] = MakePipe(executor);
    TaskGroup serving;
    auto serve = [&proxy](Stream conn) -> Awaitable<void> {
      co_await proxy.ServeOnConnection(conn);
      conn.Close();
    };
    serving.Spawn(executor, serve(std::move(server)));
    // GET goes out in the same write as the request, before any reply is read, so bytes that
    // arrive with the request must be relayed too.
    const std::string hello = connectTo("app.localhost", openPort) + "GET";
    co_await asio::async_write(client, asio::buffer(hello), kUseAwaitableTuple);
    auto [acceptError, socket] = co_await open.async_accept(kUseAwaitableTuple);
    CO_REQUIRE(!acceptError);
    // 12 bytes: the 2-byte method choice plus a 10-byte reply, of which only the first two bytes
    // are compared.
    std::string answer(12, '\0');
    co_await asio::async_read(client, asio::buffer(answer), kUseAwaitableTuple);
    EXPECT_EQ(answer.substr(0, 4), kChooseNoAuth + "\x05\x00"s);
    std::string atTarget(3, '\0');
    co_await asio::async_read(socket, asio::buffer(atTarget), kUseAwaitableTuple);
    EXPECT_EQ(atTarget, "GET") << "bytes sent right after the request are relayed, none lost";
    // Closing both ends lets the relay finish, so serving.Wait returns.
    socket.close();
    client.Close();
    co_await serving.Wait();
  });
}

TEST(Proxy, ListeningModeStartsOnceAndStops) {
  corvane::testing::CapturedLog log(/*debug=*/true);
  asio::io_context io;
  auto made = Proxy::NewProxyForTargets("s-9", R"(["db.corp"])");
  ASSERT_TRUE(made.ok()) << made.error();
  auto proxy = *made;
  EXPECT_FALSE(proxy->IsRunning());
  // Start returns an empty Error on success, which tests false; a second Start must fail while the
  // first is running.
  ASSERT_FALSE(proxy->Start(io.get_executor(), nullptr));
  EXPECT_TRUE(proxy->IsRunning());
  const Error again = proxy->Start(io.get_executor(), nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Text(), "proxy already running");
  const std::string address = proxy->ListenAddress();
  // The listener binds to loopback on a port chosen at start, read back through ListenAddress.
  EXPECT_TRUE(address.starts_with("127.0.0.1:")) << address;

  corvane::testing::RunAsync(io, [&]() -> Awaitable<void> {
    auto dialing = DialTCP(address);
    auto socket = co_await std::move(dialing);
    CO_REQUIRE(socket.ok());
    Stream client = MakeTcpStream(std::move(*socket));
    // This greeting offers only a method the proxy does not accept. It answers with a two-byte
    // refusal and closes, so reading to end of stream gets exactly those two bytes.
    const std::string bytes = "\x05\x01\x02"s;
    co_await asio::async_write(client, asio::buffer(bytes), kUseAwaitableTuple);
    std::string answer;
    co_await asio::async_read(client, asio::dynamic_buffer(answer), kUseAwaitableTuple);
    EXPECT_EQ(answer, "\x05\xFF"s);
    client.Close();
  });
  // Stop also signals success with an empty Error, even when nothing is running.
  EXPECT_FALSE(proxy->Stop());
  EXPECT_FALSE(proxy->IsRunning());
  EXPECT_FALSE(proxy->Stop()) << "a second stop does nothing";
  io.restart();
  // Stop closes the listener; running the context lets the pending accept end, and that end must
  // not be logged as a Server error.
  io.run_for(std::chrono::seconds(5));  // the accept loop ends once the listener is closed
  const std::string text = log.Text();
  // The start line includes the whitelist size. The stop line includes all three counters, which
  // stay 0 because the refused greeting never made a request.
  EXPECT_NE(text.find("[SOCKS5] Starting proxy for session s-9 on " + address + " (whitelist: 1 hosts)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[SOCKS5] Stopped proxy for session s-9 (connections: 0 total, 0 allowed, 0 denied)"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("[SOCKS5] Server error"), std::string::npos) << text;
}

// A second proxy for a live session is refused. A failed creation is wrapped with its cause and
// takes no slot, so Count is 2, not 3. Removing an absent session is a no-op, and StopAll empties
// the manager.
TEST(ProxyManager, OneProxyPerSession) {
  corvane::testing::CapturedLog log(/*debug=*/true);
  ProxyManager manager;
  ASSERT_TRUE(manager.CreateProxyForTargets("s-1", R"(["db.corp"])").ok());
  auto duplicate = manager.CreateProxyForTargets("s-1", R"(["db.corp"])");
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(duplicate.error().Text(), "proxy already exists for session s-1");
  auto empty = manager.CreateProxyForTargets("s-2", R"(["localhost"])");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Text(), "failed to create proxy: whitelist is empty - at least one allowed host is required");
  ASSERT_TRUE(manager.CreateProxyForTargets("s-3", R"(["*.corp"])").ok());
  EXPECT_EQ(manager.Count(), 2u);

  manager.RemoveProxy("s-1");
  manager.RemoveProxy("absent");
  EXPECT_EQ(manager.Count(), 1u);
  EXPECT_TRUE(manager.CreateProxyForTargets("s-1", R"(["db.corp"])").ok()) << "a removed session may have one again";
  manager.StopAll();
  EXPECT_EQ(manager.Count(), 0u);

  const std::string text = log.Text();
  // Each log line reports the number of active proxies after the change.
  EXPECT_NE(text.find("[ProxyManager] Created proxy for session s-1 with multi-target whitelist (total active: 1)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[ProxyManager] Created proxy for session s-3 with multi-target whitelist (total active: 2)"),
            std::string::npos);
  EXPECT_NE(text.find("[ProxyManager] Removed proxy for session s-1 (total active: 1)"), std::string::npos);
  EXPECT_NE(text.find("[ProxyManager] Stopped all proxies"), std::string::npos);
}

}  // namespace
}  // namespace corvane::sessionproxy
