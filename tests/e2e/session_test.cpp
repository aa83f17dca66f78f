// Sessions end to end: the real binary, the scripted devstack agent and the devstack
// jump proxy and appliance. The operator's bytes go from the jump proxy's operator port
// through the session's own mutual-TLS tunnel to a local TCP service and back.

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "devstack_session_test.h"
#include "testing/echo_service.h"
#include "testing/many_streams.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::EchoService;
using testing::kE2EAgentKey;
using testing::kE2EAgentUUID;
using testing::kE2EJWT;
using testing::roundTrip;
using testing::sha256;

class E2ESessions : public testing::DevstackSessionTest {
 protected:
  void SetUp() override {
    DevstackSessionTest::SetUp();
    startDevstack({"--connect-404s", "1", "--deny-session", "denied-session"});
  }
};

TEST_F(E2ESessions, APerSessionTunnelForwardsStreamsByteExact) {
  EchoService target;
  run(prepareSession("e2e-tcp", "tcp", target.Port()) + "expect tunnel_status 60\n" +
      // The same session again while it is active.
      prepareSession("e2e-tcp", "tcp", target.Port()) + "expect tunnel_status 30\n");
  EXPECT_NE(got("tunnel_status").find(R"("session_id":"e2e-tcp","status":"connected")"), std::string::npos) << out();
  EXPECT_NE(got("tunnel_status", nullptr, 1).find(R"({"error":"session e2e-tcp already exists",)"), std::string::npos)
      << out();

  const uint16_t operatorPort = jumpProxy.waitForOperatorPort("e2e-tcp");
  ASSERT_NE(operatorPort, 0) << jumpProxy.proxy->Stdout();

  std::mt19937 gen(7);
  std::string large(4 << 20, '\0');
  for (auto& c : large) c = static_cast<char>(gen());
  const std::string rdpConnectionRequest("\x03\x00\x00\x13\x0e\xe0\x00\x00\x00\x00\x00\x01\x00\x08\x00\x03\x00\x00\x00",
                                         19);
  std::string largeBack;
  std::string rdpBack;
  std::string pausedBack;
  {
    // Three streams at once: a large transfer, an RDP first packet, and a stream that
    // goes quiet for 2 s after 2 bytes.
    std::thread a([&] { largeBack = roundTrip(operatorPort, large); });
    std::thread b([&] { rdpBack = roundTrip(operatorPort, rdpConnectionRequest); });
    std::thread c([&] { pausedBack = roundTrip(operatorPort, "hello, paused world", 2); });
    a.join();
    b.join();
    c.join();
  }
  EXPECT_EQ(largeBack.size(), large.size());
  EXPECT_EQ(sha256(largeBack), sha256(large));
  EXPECT_EQ(rdpBack, rdpConnectionRequest);
  EXPECT_EQ(pausedBack, "hello, paused world");

  const std::string logText = log();
  EXPECT_NE(logText.find("Session started: id=e2e-tcp protocol=tcp"), std::string::npos) << logText;
  for (const char* secret : {kE2EJWT, kE2EAgentKey}) EXPECT_EQ(logText.find(secret), std::string::npos) << secret;
}

TEST_F(E2ESessions, AHundredConcurrentStreamsArriveIntact) {
  EchoService target;
  run(prepareSession("e2e-many", "tcp", target.Port()) + "expect tunnel_status 60\n");
  ASSERT_NE(got("tunnel_status").find(R"("status":"connected")"), std::string::npos) << out();
  const uint16_t operatorPort = jumpProxy.waitForOperatorPort("e2e-many");
  ASSERT_NE(operatorPort, 0);
  EXPECT_EQ(testing::EchoManyStreams(operatorPort, 100, 256 * 1024, 120s), 100);
}

TEST_F(E2ESessions, TheHealthCheckEndsAnExpiredSession) {
  EchoService target;
  run(prepareSession("e2e-short", "tcp", target.Port(), 10) + "expect tunnel_status 60\n");
  ASSERT_NE(got("tunnel_status").find(R"("status":"connected")"), std::string::npos) << out();
  // The session outlives its set-up, then waits in its accept past its expiry until the
  // check, which runs every 30 s, stops it.
  EXPECT_TRUE(testing::Eventually([&] { return log().find("Session ended: id=e2e-short") != std::string::npos; }, 50s))
      << log();
  EXPECT_NE(log().find("Session e2e-short expired or closed, cleaning up"), std::string::npos);
  // The check's summary follows once the stopped session's tasks have ended.
  EXPECT_TRUE(testing::Eventually(
      [&] {
        return log().find("Health check: 0 session tunnels, 0 permanent tunnels, 0 managers") != std::string::npos;
      },
      10s))
      << log();
}

TEST_F(E2ESessions, ARefusedSessionIsReportedToTheJumpProxy) {
  EchoService target;
  run(prepareSession("denied-session", "ssh", target.Port()) + "expect tunnel_status 60\n");
  EXPECT_NE(got("tunnel_status")
                .find(R"({"error":"failed to establish tunnel: session verification failed: )"
                      R"(appliance denied session )"
                      R"(denied-session: session denied by the devstack appliance")"),
            std::string::npos)
      << out();
  const auto failures = jumpProxy.events("session_failure");
  ASSERT_EQ(failures.size(), 1u) << jumpProxy.proxy->Stdout();
  EXPECT_EQ(failures[0].at("session_id").as_string(), "denied-session");
  EXPECT_TRUE(jumpProxy.events("session_connect").empty()) << "a refused session must not be announced";
}

TEST_F(E2ESessions, ATargetMismatchFailsBeforeAnyNetworkCall) {
  run("send prepare_session {\"session_id\":\"other-agent\",\"protocol\":\"ssh\",\"jump_proxy_url\":\"" + apiURL() +
      "\",\"jwt_token\":\"" + kE2EJWT +
      "\",\"ttl\":60,\"created_at\":\"${now}\",\"target\":{\"target_id\":\"11111111-2222-3333-4444-555555555555\"}}\n"
      "expect tunnel_status 30\n");
  EXPECT_NE(got("tunnel_status")
                .find(std::string(R"({"error":"session target mismatch: expected agent )") + kE2EAgentUUID +
                      ", got 11111111-2222-3333-4444-555555555555\""),
            std::string::npos)
      << out();
  EXPECT_TRUE(jumpProxy.events("session_connect").empty());
  EXPECT_TRUE(jumpProxy.events("session_verification").empty());
}

}  // namespace
}  // namespace corvane
