// The per-session tunnel against the devstack jump proxy and appliance: a real HTTPS REST
// side issuing certificates from the development CA compiled into the program, and a
// mutual-TLS tunnel listener running the multiplexer's server side.

#include "mtls/tunnel_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "appliance/client.h"
#include "devstack_ca_test.h"
#include "sentry/capture_server.h"
#include "sentry/sentry.h"
#include "sentry/sentry_testing.h"
#include "testing/async.h"
#include "testing/captured_log.h"
#include "testing/process.h"
#include "testing/proxy_daemons.h"
#include "yamux/session.h"

namespace corvane::mtls {
namespace {

using namespace std::chrono_literals;

constexpr const char* kJWT = "jwt-secret-4f1d";
constexpr const char* kApplianceKey = "appliance-key-secret-9a2c";
constexpr const char* kAgentUUID = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// The appliance is reached through the process trust pool, built once from OpenSSL's store
// on first use (by any test of this program): the devstack's CA joins the store, as a
// deployment's would, before any test runs.
class DevstackCAInSystemStore : public ::testing::Environment {
 public:
  void SetUp() override { ::setenv("SSL_CERT_FILE", CORVANE_DEVSTACK_CA_CERT, 1); }
};
[[maybe_unused]] const auto* const kStore = ::testing::AddGlobalTestEnvironment(new DevstackCAInSystemStore());

class TunnelManagerTest : public DevstackCATest {
 protected:
  void startProxy(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--jwt", kJWT, "--appliance-key", kApplianceKey};
    args.insert(args.end(), extra.begin(), extra.end());
    start(args);
  }

  std::string apiURL() const { return "https://127.0.0.1:" + std::to_string(apiPort); }

  std::shared_ptr<TunnelManager> newManager(std::string jwt = kJWT, std::string tunnelURL = "") {
    auto manager =
        TunnelManager::NewTunnelManager(apiURL(), std::move(tunnelURL), kAgentUUID, std::move(jwt), std::nullopt);
    EXPECT_TRUE(manager.ok()) << manager.error();
    return manager.ok() ? *manager : nullptr;
  }

  std::shared_ptr<appliance::Client> newAppliance(std::string key = kApplianceKey) {
    auto client = appliance::Client::New({.BaseURL = apiURL(),
                                          .APIKey = std::move(key),
                                          .Version = "v4.0.0",
                                          .BuildID = "501228c1",
                                          .AgentUUID = kAgentUUID});
    EXPECT_TRUE(client.ok()) << client.error();
    return client.ok() ? *client : nullptr;
  }

  Result<std::shared_ptr<Tunnel>> establish(std::shared_ptr<TunnelManager> manager, std::string sessionID) {
    return testing::RunCoroutine<Result<std::shared_ptr<Tunnel>>>(
        io, [&] { return manager->EstablishTunnel(sessionID); }, 60s);
  }

  asio::io_context io;
  testing::CapturedLog log{true};
};

// The operator's bytes reach the agent through the jump proxy's operator port and the
// tunnel's multiplexed stream, and the agent's answer comes back.
Awaitable<std::string> echoThroughTunnel(Stream conn, uint16_t operatorPort) {
  auto executor = co_await asio::this_coro::executor;
  auto made = yamux::Session::Client(std::move(conn), yamux::SessionTunnelConfig());
  if (!made.ok()) co_return made.error().Text();
  yamux::Session session = std::move(*made);
  asio::ip::tcp::socket operatorSocket(executor);
  co_await operatorSocket.async_connect({asio::ip::make_address("127.0.0.1"), operatorPort}, kUseAwaitableTuple);
  co_await asio::async_write(operatorSocket, asio::buffer(std::string("ping")), kUseAwaitableTuple);
  auto accepted = co_await session.Accept();
  std::string got(4, '\0');
  if (accepted.ok()) {
    co_await asio::async_read(*accepted, asio::buffer(got), kUseAwaitableTuple);
    co_await asio::async_write(*accepted, asio::buffer(std::string("pong")), kUseAwaitableTuple);
  }
  std::string answer(4, '\0');
  co_await asio::async_read(operatorSocket, asio::buffer(answer), kUseAwaitableTuple);
  session.Close();
  co_return got + "/" + answer;
}

int64_t atMs(const boost::json::object& event) { return event.at("at_ms").to_number<int64_t>(); }

TEST_F(TunnelManagerTest, EstablishesAfterTwoNotFoundAnswersWithTheIssuedCertificate) {
  startProxy({"--connect-404s", "2"});
  auto manager = newManager();
  manager->SetApplianceClient(newAppliance());
  auto tunnel = establish(manager, "sess-1");
  ASSERT_TRUE(tunnel.ok()) << tunnel.error() << "\n" << log.Text() << proxy->Stdout();
  EXPECT_EQ((*tunnel)->SessionID, "sess-1");
  EXPECT_EQ((*tunnel)->UserEmail, "operator@devstack.local");

  // Three connect calls, 0.5 s and then 1 s apart (the exact schedule is pinned with a
  // virtual clock below; here the bounds leave room for a loaded machine).
  const auto connects = events("session_connect");
  ASSERT_EQ(connects.size(), 3u);
  const int64_t first = atMs(connects[1]) - atMs(connects[0]);
  const int64_t second = atMs(connects[2]) - atMs(connects[1]);
  EXPECT_GE(first, 450);
  EXPECT_LT(first, 1400);
  EXPECT_GE(second, 950);
  EXPECT_LT(second, 2400);
  EXPECT_NE(log.Text().find("[mTLS] Session sess-1 connected after 3 attempts"), std::string::npos) << log.Text();
  EXPECT_EQ(events("certificate").size(), 1u);
  EXPECT_EQ(events("session_verification").size(), 1u);

  const uint16_t operatorPort = waitForOperatorPort("sess-1");
  ASSERT_NE(operatorPort, 0) << proxy->Stdout();
  const std::string exchanged = testing::RunCoroutine<std::string>(
      io, [&] { return echoThroughTunnel(std::move((*tunnel)->conn), operatorPort); }, 30s);
  EXPECT_EQ(exchanged, "ping/pong");

  // Secrets never reach the log.
  for (const char* secret : {kJWT, kApplianceKey}) EXPECT_EQ(log.Text().find(secret), std::string::npos) << secret;
  EXPECT_EQ(log.Text().find("PRIVATE KEY"), std::string::npos);
}

TEST_F(TunnelManagerTest, ReusesTheCertificateWhileMoreThanAnHourRemains) {
  struct Case {
    const char* validity;
    std::size_t certificates;
  };
  for (const Case c : {Case{"2h", 1}, Case{"50m", 2}}) {
    startProxy({"--cert-validity", c.validity});
    auto manager = newManager();
    for (const char* session : {"reuse-a", "reuse-b"}) {
      auto tunnel = establish(manager, session);
      ASSERT_TRUE(tunnel.ok()) << tunnel.error();
      (*tunnel)->Close();
    }
    EXPECT_EQ(events("certificate").size(), c.certificates) << c.validity;
    stop();
  }
}

TEST_F(TunnelManagerTest, EachRefusalEndsTheSetupWithItsOwnText) {
  startProxy({"--deny-session", "denied-1"});
  const std::string closedAddress = "127.0.0.2:" + std::to_string(tunnelPort);
  // Accepted by the connect call (up to 128 characters) but too long for the common name of
  // a certificate (64): the certificate call answers 500.
  const std::string longSession(65, 'c');
  struct Case {
    const char* name;
    std::string session;
    std::string jwt;
    std::string applianceKey;  // empty: no verification
    std::string tunnelURL;     // empty: the API's URL
    std::string wantError;     // the error's beginning
    std::string wantLog;       // a line of the log
  };
  const Case cases[] = {
      {"refused JWT is not retried", "s-jwt", "wrong-token", "", "",
       "failed to notify session ready: session connect failed (status 401): ",
       "[mTLS] Failed to notify session ready for s-jwt: session connect failed (status 401): "},
      {"appliance refusal", "denied-1", kJWT, kApplianceKey, "",
       "session verification failed: appliance denied session denied-1: session denied by the devstack appliance",
       "[mTLS] Session verification failed for denied-1: appliance denied session denied-1: "},
      {"appliance refuses the key", "s-key", kJWT, "wrong-key", "",
       "session verification failed: failed to verify session s-key with appliance: unauthorized: invalid API key",
       "[mTLS] Session verification failed for s-key: failed to verify session s-key with appliance: "},
      {"unparsable tunnel URL", "s-url", kJWT, "", "https://[::1", "failed to parse jump-proxy tunnel URL: mismatch",
       "[mTLS] Failed to parse jump-proxy tunnel URL https://[::1: mismatch"},
      {"refused certificate request", longSession, kJWT, "", "",
       "failed to request certificate: certificate request failed (status 500): ",
       "[mTLS] Failed to request certificate for " + longSession + ": certificate request failed (status 500): "},
      // All of 127/8 is loopback; the jump proxy listens on 127.0.0.1 only.
      {"nothing listens at the tunnel address", "s-closed", kJWT, "", "https://127.0.0.2",
       "failed to establish TCP connection to " + closedAddress + ": dial tcp " + closedAddress +
           ": Connection refused",
       "[mTLS] Failed to establish TCP connection to " + closedAddress + " for session s-closed: dial tcp " +
           closedAddress + ": Connection refused"},
      // "127.1" reaches 127.0.0.1, but as a name: the certificate names 127.0.0.1 and localhost.
      {"server certificate names another host", "s-name", kJWT, "", "https://127.1",
       "TLS handshake failed: hostname mismatch", "[mTLS] TLS handshake failed for session s-name: hostname mismatch"},
  };
  for (const auto& c : cases) {
    auto manager = newManager(c.jwt, c.tunnelURL);
    if (!c.applianceKey.empty()) manager->SetApplianceClient(newAppliance(c.applianceKey));
    auto tunnel = establish(manager, c.session);
    ASSERT_FALSE(tunnel.ok()) << c.name;
    EXPECT_EQ(tunnel.error().Text().rfind(c.wantError, 0), 0u) << c.name << ": " << tunnel.error();
    EXPECT_NE(log.Text().find(c.wantLog), std::string::npos) << c.name << ": " << log.Text();
  }
  // The refused JWT was tried once and the refused sessions never reached the connect
  // call; the other four sessions were connected once each. The last two got their
  // certificates; the refused request got none.
  EXPECT_EQ(events("session_connect").size(), 5u);
  EXPECT_EQ(events("certificate").size(), 2u);
  EXPECT_EQ(log.Text().find("wrong-key"), std::string::npos);
}

TEST_F(TunnelManagerTest, TheTunnelPortComesFromTheConnectAnswerNotTheURL) {
  startProxy();
  auto manager = newManager(kJWT, "https://localhost:1");
  auto tunnel = establish(manager, "port-check");
  ASSERT_TRUE(tunnel.ok()) << tunnel.error();
  EXPECT_NE(log.Text().find("[mTLS] Connecting to jump-proxy localhost:" + std::to_string(tunnelPort)),
            std::string::npos)
      << "the URL's own port must be ignored\n"
      << log.Text();
}

TEST_F(TunnelManagerTest, FailureReportsAreCutTo512Bytes) {
  startProxy();
  auto manager = newManager();
  const std::string reason(600, 'r');
  const Error err = testing::RunCoroutine<Error>(
      io, [&] { return manager->NotifySessionFailed("failed-1", reason); }, 20s);
  EXPECT_FALSE(err) << err;
  const auto failures = events("session_failure");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].at("reason").as_string().size(), 512u);
  EXPECT_EQ(failures[0].at("agent_uuid").as_string(), kAgentUUID);

  const Error missing = testing::RunCoroutine<Error>(
      io, [&] { return manager->NotifySessionFailed("", "x"); }, 5s);
  EXPECT_EQ(missing.Text(), "session ID is required");
}

// Both the REST calls and the tunnel connection go through the outbound proxy, with the
// configured credentials, and the credentials never reach the log.
TEST_F(TunnelManagerTest, EverythingGoesThroughTheConfiguredProxy) {
  startProxy();
  const std::string dir = testing::MakeTempDir("mtls_proxy");
  struct Case {
    const char* scheme;
    std::unique_ptr<testing::ProxyDaemon> daemon;
  };
  Case cases[] = {{"http", testing::StartTinyproxy(dir, true)}, {"socks5", testing::StartMicrosocks(dir, true)}};
  for (auto& c : cases) {
    ASSERT_TRUE(c.daemon->Ready()) << c.scheme << ": " << c.daemon->Output();
    const netproxy::ProxyConfig proxy{.URL = std::string(c.scheme) + "://127.0.0.1:" + std::to_string(c.daemon->Port()),
                                      .Username = testing::kProxyUser,
                                      .Password = testing::kProxyPassword};
    auto manager = TunnelManager::NewTunnelManager(apiURL(), "", kAgentUUID, kJWT, proxy);
    ASSERT_TRUE(manager.ok()) << manager.error();
    auto tunnel = establish(*manager, std::string("via-") + c.scheme);
    ASSERT_TRUE(tunnel.ok()) << c.scheme << ": " << tunnel.error() << "\n" << log.Text();
    (*tunnel)->Close();
    EXPECT_NE(log.Text().find("through proxy for session via-" + std::string(c.scheme)), std::string::npos)
        << log.Text();
  }
  // tinyproxy saw both the REST side and the tunnel port asked for with CONNECT.
  const std::string proxyLog = testing::ReadFile(cases[0].daemon->LogFile());
  EXPECT_NE(proxyLog.find("CONNECT 127.0.0.1:" + std::to_string(apiPort)), std::string::npos) << proxyLog;
  EXPECT_NE(proxyLog.find("CONNECT 127.0.0.1:" + std::to_string(tunnelPort)), std::string::npos) << proxyLog;
  for (const char* secret : {"user:pass", "dXNlcjpwYXNz"}) {
    EXPECT_EQ(log.Text().find(secret), std::string::npos) << "proxy credentials reached the log";
  }
}

// The retry schedule with a virtual clock: sleeps advance it instead of passing.
class VirtualTimeSource final : public TimeSource {
 public:
  explicit VirtualTimeSource(std::chrono::nanoseconds extraPerSleep) : extraPerSleep_(extraPerSleep) {}

  Time Now() const override { return DefaultClock()->Now(); }
  MonotonicTime MonotonicNow() const override { return now_; }
  std::unique_ptr<Timer> MakeTimer(const asio::any_io_executor& executor) const override {
    return DefaultTimeSource()->MakeTimer(executor);
  }
  Awaitable<void> Sleep(std::chrono::nanoseconds d) const override {
    sleeps_.push_back(d);
    now_ += d + extraPerSleep_;
    co_return;
  }
  const std::vector<std::chrono::nanoseconds>& Sleeps() const { return sleeps_; }

 private:
  const std::chrono::nanoseconds extraPerSleep_;
  mutable MonotonicTime now_ = MonotonicClock::now();
  mutable std::vector<std::chrono::nanoseconds> sleeps_;
};

TEST_F(TunnelManagerTest, NotFoundIsRetriedFifteenTimesOrUntilSixtySeconds) {
  startProxy({"--connect-404s", "1000"});
  struct Case {
    std::chrono::nanoseconds extraPerSleep;
    std::size_t wantAttempts;
    std::string wantPrefix;
  };
  const Case cases[] = {
      // The sleeps add up to 57.5 s: all fifteen attempts run.
      {0ns, 15, "session connect failed after 15 attempts over 57.5s: session connect failed (status 404)"},
      // Slower answers push the fifteenth attempt past 60 s: it is not made.
      {300ms, 14, "session connect timed out after 1m1.7s: session connect failed (status 404)"},
  };
  std::size_t before = 0;
  for (const auto& c : cases) {
    auto manager = newManager();
    auto timing = std::make_shared<VirtualTimeSource>(c.extraPerSleep);
    manager->SetTimeSource(timing);
    auto response = testing::RunCoroutine<Result<SessionConnectResponse>>(
        io, [&] { return manager->NotifySessionReady("never-ready"); }, 60s);
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().Text().rfind(c.wantPrefix, 0), 0u) << response.error();
    const std::size_t attempts = events("session_connect").size() - before;
    before += attempts;
    EXPECT_EQ(attempts, c.wantAttempts);
    const std::vector<std::chrono::nanoseconds> wantStart = {500ms, 1s, 2s, 4s, 5s, 5s};
    ASSERT_GE(timing->Sleeps().size(), wantStart.size());
    EXPECT_TRUE(std::equal(wantStart.begin(), wantStart.end(), timing->Sleeps().begin()));
  }
}

// Reports and traces go to a capturing error-reporting server for the test's length.
class ReportedTunnelManagerTest : public TunnelManagerTest {
 protected:
  void SetUp() override {
    TunnelManagerTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_FALSE(sentry::Init({.DSN = reports.DSN(), .TracesSampleRate = 1.0}));
  }
  void TearDown() override {
    sentry::Shutdown();
    TunnelManagerTest::TearDown();
  }

  // The payloads of the items of one type ("event", "transaction") delivered so far.
  std::vector<boost::json::object> delivered(std::string_view type) {
    EXPECT_TRUE(sentry::Flush(10s));
    std::vector<boost::json::object> out;
    for (const auto& request : reports.Requests()) {
      for (auto& item : sentry::testing::ParseEnvelope(request.body).items) {
        if (item.header.at("type").as_string() == type) out.push_back(std::move(item.payload));
      }
    }
    return out;
  }

  sentry::testing::CaptureServer reports;
};

std::string tagOf(const boost::json::object& event, std::string_view key) {
  const auto* tags = event.if_contains("tags");
  if (tags == nullptr) return "";
  const auto* value = tags->as_object().if_contains(key);
  return value == nullptr ? "" : std::string(value->as_string());
}

// A failed set-up is reported once, by the phase that knows the operation; a failed
// connect call is also reported as the connect phase's failure, as both are reports of
// their own operation.
TEST_F(ReportedTunnelManagerTest, EachFailedSetUpIsReportedByThePhaseThatFailed) {
  startProxy({"--deny-session", "denied-1"});
  struct Case {
    const char* name;
    std::string session;
    std::string jwt;
    bool verify;
    std::string tunnelURL;
    std::vector<std::string> wantOperations;  // of the reports, in order
  };
  const Case cases[] = {
      {"appliance refusal", "denied-1", kJWT, true, "", {"session_verification"}},
      {"connect refused", "s-jwt", "wrong-token", false, "", {"session_connect", "notify_session_ready"}},
      {"certificate refused", std::string(65, 'c'), kJWT, false, "", {"cert_request"}},
      {"nothing listens at the tunnel address", "s-closed", kJWT, false, "https://127.0.0.2", {"establish_tunnel"}},
      {"handshake refused", "s-name", kJWT, false, "https://127.1", {"establish_tunnel"}},
  };
  std::size_t before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto manager = newManager(c.jwt, c.tunnelURL);
    if (c.verify) manager->SetApplianceClient(newAppliance());
    auto tunnel = establish(manager, c.session);
    ASSERT_FALSE(tunnel.ok());
    const auto events = delivered("event");
    std::vector<std::string> operations;
    for (std::size_t i = before; i < events.size(); ++i) {
      operations.push_back(tagOf(events[i], "operation"));
      EXPECT_EQ(tagOf(events[i], "session_id"), c.session);
      EXPECT_EQ(tagOf(events[i], "component"), "tunnels");
    }
    before = events.size();
    EXPECT_EQ(operations, c.wantOperations);
  }
}

// Every REST call of a set-up is a span of the set-up's transaction, and the trace headers
// the appliance and the jump proxy receive name that trace: no call starts a trace of its own.
TEST_F(ReportedTunnelManagerTest, TheCallsOfASetUpAreSpansOfItsTransaction) {
  startProxy();
  auto manager = newManager();
  manager->SetApplianceClient(newAppliance());
  auto transaction = sentry::StartTransaction(nullptr, "session.establish", "tunnel.session");
  manager->SetTrace(transaction);
  auto tunnel = establish(manager, "traced-1");
  ASSERT_TRUE(tunnel.ok()) << tunnel.error();
  (*tunnel)->Close();
  transaction->Finish();

  const auto transactions = delivered("transaction");
  ASSERT_EQ(transactions.size(), 1u) << "a call made a transaction of its own";
  const auto& tx = transactions[0];
  EXPECT_EQ(tx.at("transaction"), "session.establish");
  const std::string traceID(tx.at("contexts").at("trace").at("trace_id").as_string());
  const std::string rootSpan(tx.at("contexts").at("trace").at("span_id").as_string());
  std::vector<std::string> descriptions;
  for (const auto& span : tx.at("spans").as_array()) {
    EXPECT_EQ(span.at("op"), "http.client");
    EXPECT_EQ(span.at("trace_id"), traceID.c_str());
    EXPECT_EQ(span.at("parent_span_id"), rootSpan.c_str());
    descriptions.emplace_back(span.at("description").as_string());
  }
  EXPECT_EQ(descriptions,
            (std::vector<std::string>{"POST /api/v1/agent/verify-session", "POST /api/v1/sessions/traced-1/connect",
                                      "POST /api/v1/agents/session/certificate"}));

  for (const char* type : {"session_verification", "session_connect", "certificate"}) {
    const auto seen = events(type);
    ASSERT_EQ(seen.size(), 1u) << type;
    const auto* trace = seen[0].at("headers").as_object().if_contains("sentry-trace");
    ASSERT_NE(trace, nullptr) << type << " came without trace headers";
    EXPECT_EQ(std::string(trace->as_string()).substr(0, 32), traceID) << type;
  }
}

}  // namespace
}  // namespace corvane::mtls
