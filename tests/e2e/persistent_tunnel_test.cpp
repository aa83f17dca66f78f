// The persistent agent tunnel end to end: the real binary, the scripted devstack agent
// and the devstack jump proxy. The agent asks for the tunnel, a session rides on it, and
// the feature reports the tunnel's states and its routers.

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "devstack_session_test.h"
#include "testing/echo_service.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::kE2EAgentKey;
using testing::kE2EAgentUUID;
using testing::kE2EJWT;

// SetUp starts the devstack with no extra options before any test body runs, so each test only has
// to write the script its agent runs.
class E2EPersistentTunnel : public testing::DevstackSessionTest {
 protected:
  void SetUp() override {
    DevstackSessionTest::SetUp();
    startDevstack();
  }
};

// The expect lines fix the order: the persistent tunnel must report connected before the session
// is prepared, and the status and health requests go out only after the session reports connected.
TEST_F(E2EPersistentTunnel, ASessionRidesThePersistentTunnelByteExact) {
  testing::EchoService target;
  run(establishPersistentTunnel() + "expect persistent_tunnel_status 60\n" +
      prepareSession("e2e-persist", "tcp", target.Port()) +
      "expect tunnel_status 60\n"
      "send ipc_status {\"include_details\":true}\n"
      "expect ipc_status_response 10\n"
      "send ipc_health_check {}\n"
      "expect ipc_health_response 10\n");
  // Exact equality: the first persistent_tunnel_status carries only the jump proxy URL and the
  // state, with no other fields.
  EXPECT_EQ(got("persistent_tunnel_status"), R"({"jump_proxy_url":")" + apiURL() + R"(","state":"connected"})")
      << out();
  EXPECT_NE(got("tunnel_status").find(R"("session_id":"e2e-persist","status":"connected")"), std::string::npos)
      << out();
  // The routers are part of the status details; the health figures show the tunnel.
  const std::string status = got("ipc_status_response");
  EXPECT_NE(status.find(R"("persistent_tunnel_routers":{)"), std::string::npos) << status;
  // Every counter of the e2e-persist router is still zero because the status is taken before any
  // operator bytes are sent; the round trip comes later.
  EXPECT_NE(status.find(R"("e2e-persist":{"delivered":0,"backpressure_waits":0,"drops_overflow":0,"drops_closed":0})"),
            std::string::npos)
      << status;
  // Besides the session's router, the details also hold one keyed by "ptunnel-webproxy-" followed
  // by the agent UUID.
  EXPECT_NE(status.find(std::string("\"ptunnel-webproxy-") + kE2EAgentUUID + "\":"), std::string::npos) << status;
  const std::string health = got("ipc_health_response");
  EXPECT_NE(health.find(R"("persistent_tunnel_state":"connected")"), std::string::npos) << health;
  EXPECT_NE(health.find(R"("persistent_tunnel_target_url":")" + apiURL() + "\""), std::string::npos) << health;

  // A port of 0 means the jump proxy opened no operator port for the session.
  const uint16_t operatorPort = jumpProxy.waitForOperatorPort("e2e-persist");
  ASSERT_NE(operatorPort, 0) << jumpProxy.proxy->Stdout();
  // A fixed seed makes a failing run send the same 2 MiB (2 << 20 = 2,097,152 bytes) again;
  // hashing compares them without printing megabytes on failure.
  std::mt19937 gen(11);
  std::string data(2 << 20, '\0');
  for (auto& c : data) c = static_cast<char>(gen());
  const std::string back = testing::roundTrip(operatorPort, data);
  EXPECT_EQ(back.size(), data.size());
  EXPECT_EQ(testing::sha256(back), testing::sha256(data));

  const std::string logText = log();
  EXPECT_NE(logText.find("Using persistent tunnel for session e2e-persist"), std::string::npos) << logText;
  // One certificate event for the whole run; a second would mean the session fetched a certificate
  // of its own.
  EXPECT_TRUE(jumpProxy.events("certificate").size() == 1) << "a session on the persistent tunnel needs no "
                                                              "certificate of its own";
  for (const char* secret : {kE2EJWT, kE2EAgentKey}) EXPECT_EQ(logText.find(secret), std::string::npos) << secret;
}

TEST_F(E2EPersistentTunnel, StopTearsTheTunnelDownAndSaysSo) {
  // Three persistent_tunnel_status messages are expected: connected, then two after
  // stop_persistent_tunnel, which are read below by index 0, 1 and 2.
  run(establishPersistentTunnel() + "expect persistent_tunnel_status 60\n" + "send stop_persistent_tunnel {}\n" +
      "expect persistent_tunnel_status 30\n" + "expect persistent_tunnel_status 30\n" + "send ipc_health_check {}\n" +
      "expect ipc_health_response 10\n");
  EXPECT_NE(got("persistent_tunnel_status", nullptr, 0).find(R"("state":"connected")"), std::string::npos) << out();
  // The tunnel's own "stopped", then the handler's.
  EXPECT_NE(got("persistent_tunnel_status", nullptr, 1).find(R"("state":"stopped")"), std::string::npos) << out();
  // Only the last message is matched exactly, with the jump proxy URL and the stopped state.
  EXPECT_EQ(got("persistent_tunnel_status", nullptr, 2),
            R"({"jump_proxy_url":")" + apiURL() + R"(","state":"stopped"})")
      << out();
  // After the stop, health reports not_configured rather than stopped.
  EXPECT_NE(got("ipc_health_response").find(R"("persistent_tunnel_state":"not_configured")"), std::string::npos)
      << out();
  EXPECT_NE(log().find("Persistent tunnel stopped (per-session mTLS mode active)"), std::string::npos) << log();
}

TEST_F(E2EPersistentTunnel, ASessionFallsBackToItsOwnTunnelWhenThePersistentOneStops) {
  testing::EchoService target;
  // The persistent tunnel is stopped only once the session is connected, so the session has an
  // acceptor on it to lose.
  run(establishPersistentTunnel() + "expect persistent_tunnel_status 60\n" +
      prepareSession("e2e-fallback", "tcp", target.Port()) +
      "expect tunnel_status 60\n"
      "send stop_persistent_tunnel\n"
      "expect persistent_tunnel_status 30\n"
      "expect persistent_tunnel_status 30\n");
  ASSERT_NE(got("tunnel_status").find(R"("session_id":"e2e-fallback","status":"connected")"), std::string::npos)
      << out();
  // The session's acceptor on the persistent tunnel closed with it: the session opens its
  // own tunnel, and the jump proxy gives it a second operator port.
  ASSERT_TRUE(testing::Eventually([&] { return operatorPorts("e2e-fallback").size() == 2; }, 60s))
      << jumpProxy.proxy->Stdout() << log();
  EXPECT_TRUE(testing::Eventually(
      [&] {
        // The success line is polled first; the failure line is checked after it because it is
        // logged earlier, so it is already there once success shows.
        return log().find("Session e2e-fallback: per-session mTLS fallback succeeded, resuming session") !=
               std::string::npos;
      },
      30s))
      << log();
  EXPECT_NE(log().find("Session e2e-fallback: persistent tunnel acceptor failed (session stream router closed), "
                       "attempting per-session mTLS fallback"),
            std::string::npos)
      << log();
  const std::string data(256 * 1024, 'f');
  // Index 1 is the second operator port, the one opened for the fallback tunnel; 256 * 1024 gives
  // 262,144 bytes.
  EXPECT_EQ(testing::roundTrip(operatorPorts("e2e-fallback")[1], data), data);
  // The fallback verified the session and fetched the session's own certificate.
  EXPECT_EQ(jumpProxy.events("session_verification").size(), 1u);
  std::size_t sessionCertificates = 0;
  // Each comparison adds 1 to the count only for a certificate event whose kind is "session";
  // exactly one such event is expected, from the fallback.
  for (const auto& e : jumpProxy.events("certificate")) sessionCertificates += e.at("kind").as_string() == "session";
  EXPECT_EQ(sessionCertificates, 1u);
}

}  // namespace
}  // namespace corvane
