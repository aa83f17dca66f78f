// The jump proxy's tunnel side against the real binary: our multiplexer's client side
// as the agent, local TCP clients as operators.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "fake_agent.h"
#include "jump_proxy_process.h"
#include "operator_client.h"
#include "testing/test_pki.h"

namespace corvane::devstack {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

// These tests use their own token and agent ID. SetUp passes only this JWT.
const std::string kTunnelJwt = "tunnel-test-jwt";
const std::string kTunnelAgentUUID = "0b7c1d52-3f4e-4a5b-8c6d-7e8f90a1b2c3";

class JumpProxyTunnel : public JumpProxyTest {
 protected:
  void SetUp() override { start({"--jwt", kTunnelJwt}); }

  IssuedPair sessionCertificate(const std::string& sessionID) {
    const HttpAnswer answer =
        call("POST", "/api/v1/agents/session/certificate",
             R"({"session_id":")" + sessionID + R"(","agent_uuid":")" + kTunnelAgentUUID + R"("})",
             {"Authorization: Bearer " + kTunnelJwt});
    EXPECT_EQ(answer.status, 200) << answer.body;
    const auto body = answer.json();
    return {std::string(body.at("certificate").as_string()), std::string(body.at("private_key").as_string())};
  }

  // The agent of sessionID, connected; the operator port it got.
  uint16_t connectSession(FakeAgent& agent, const std::string& sessionID) {
    // The flow is to fetch a session certificate over REST, open the TLS tunnel with it, then wait
    // for the operator port. Callers treat a returned 0 as failure.
    const IssuedPair cert = sessionCertificate(sessionID);
    const Error err = agent.Connect(tunnelPort, cert.certificate, cert.privateKey);
    EXPECT_FALSE(err) << err.Text();
    return waitForOperatorPort(sessionID);
  }

  // The tunnel listing of the admin view named name (the last one).
  boost::json::object tunnel(const std::string& name) {
    // found stays an empty object when nothing matches, which lets callers poll with empty(). The
    // loop keeps overwriting, so a reused name yields its newest entry.
    boost::json::object found;
    const boost::json::object view = adminView();
    for (const auto& t : view.at("tunnels").as_array()) {
      if (t.at("name") == name.c_str()) found = t.as_object();
    }
    return found;
  }

  // The operator connections recorded once n of them ended.
  std::vector<boost::json::object> operatorConnections(std::size_t n) {
    std::vector<boost::json::object> ended;
    // The assignment inside the predicate keeps the last fetched list. That list is returned even
    // after a timeout, so callers assert its size.
    Eventually([&] { return (ended = events("operator_connection")).size() >= n; }, 20s);
    return ended;
  }
};

// Deterministic letters a to z. The i / 4096 term shifts each 4 KiB block: i = 4096 gives (28672 +
// 1) % 26 = 21, 'v', where the 7i term alone would give 'u'.
std::string pattern(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return out;
}

TEST_F(JumpProxyTunnel, OperatorConnectionsBecomeAgentStreamsRelayedBothWays) {
  FakeAgent agent;
  const uint16_t port = connectSession(agent, "sess-relay");
  ASSERT_NE(port, 0) << proxy->Stdout();
  const auto listed = tunnel("sess-relay");
  EXPECT_EQ(listed.at("kind"), "session");
  EXPECT_EQ(listed.at("open"), true);
  EXPECT_EQ(listed.at("operator_port"), port);

  // Interactive: a line and its echo, then the operator's end of stream ends the stream.
  OperatorClient small(port);
  ASSERT_TRUE(small.Connected());
  ASSERT_TRUE(small.Send("hello\n"));
  EXPECT_EQ(small.Receive(6), "hello\n");
  ASSERT_TRUE(small.Send("again\n"));
  EXPECT_EQ(small.Receive(6), "again\n");

  // Bulk, beside it: more than the multiplexer's windows, both ways at once.
  const std::string bulk = pattern(3 << 20);
  OperatorClient large(port);
  ASSERT_TRUE(large.Connected());
  // Sending on its own thread lets reading drain the echo concurrently. A single thread could
  // block in Send once the buffers filled with unread echo.
  std::thread writer([&] { EXPECT_TRUE(large.Send(bulk)); });
  const std::string echoed = large.Receive(bulk.size());
  writer.join();
  EXPECT_EQ(echoed.size(), bulk.size());
  EXPECT_TRUE(echoed == bulk);

  ASSERT_TRUE(small.ShutdownSend());
  EXPECT_TRUE(small.AtEndOfStream());
  ASSERT_TRUE(large.ShutdownSend());
  EXPECT_TRUE(large.AtEndOfStream());

  // Each connection is echoed, so bytes in equal bytes out. The small one carries 12 bytes:
  // "hello\n" plus "again\n".
  const auto ended = operatorConnections(2);
  ASSERT_EQ(ended.size(), 2u);
  std::vector<int64_t> toAgent;
  for (const auto& e : ended) {
    EXPECT_EQ(e.at("session_id"), "sess-relay");
    EXPECT_EQ(e.at("to_agent_bytes"), e.at("to_operator_bytes"));
    toAgent.push_back(e.at("to_agent_bytes").as_int64());
  }
  // Sorted because the two connections may end and be recorded in either order.
  std::sort(toAgent.begin(), toAgent.end());
  EXPECT_EQ(toAgent, (std::vector<int64_t>{12, static_cast<int64_t>(bulk.size())}));
}

TEST_F(JumpProxyTunnel, TheAgentsEndOfStreamHalfClosesTheOperatorConnection) {
  FakeAgent agent;
  const uint16_t port = connectSession(agent, "sess-half");
  ASSERT_NE(port, 0) << proxy->Stdout();
  OperatorClient op(port);
  ASSERT_TRUE(op.Connected());
  ASSERT_TRUE(op.Send("bye!"));
  EXPECT_EQ(op.Receive(4), "bye!");
  EXPECT_TRUE(op.AtEndOfStream());
  // Only the agent's direction ended: the operator's still carries bytes to the relay.
  ASSERT_TRUE(op.Send("after"));
  ASSERT_TRUE(op.ShutdownSend());
  const auto ended = operatorConnections(1);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].at("to_operator_bytes"), 4);
  // 9 bytes to the agent is "bye!" (4) plus "after" (5), which shows the operator's direction kept
  // relaying after the agent's ended.
  EXPECT_EQ(ended[0].at("to_agent_bytes"), 9);
}

TEST_F(JumpProxyTunnel, ClosingTheMultiplexedSessionClosesTheOperatorListener) {
  FakeAgent agent;
  const uint16_t port = connectSession(agent, "sess-close");
  ASSERT_NE(port, 0) << proxy->Stdout();
  OperatorClient open(port);
  ASSERT_TRUE(open.Connected());
  ASSERT_TRUE(open.Send("x"));
  EXPECT_EQ(open.Receive(1), "x");

  // The log line is awaited first, because the listener closes only after the proxy has handled
  // the session's end.
  agent.CloseSession();
  EXPECT_TRUE(Eventually(
      [&] { return proxy->Stdout().find("jump-proxy: session sess-close closed") != std::string::npos; }, 20s))
      << proxy->Stdout();
  // A fresh connection to the same port must now fail.
  EXPECT_FALSE(OperatorClient(port).Connected());
  // The relayed connection ended with the session, although its operator never closed it.
  EXPECT_EQ(open.Receive(1), "");
  const auto ended = operatorConnections(1);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].at("to_agent_bytes"), 1);
  const auto listed = tunnel("sess-close");
  EXPECT_EQ(listed.at("open"), false);
  ASSERT_EQ(events("tunnel_closed").size(), 1u);
}

TEST_F(JumpProxyTunnel, OnlyCertificatesFromTheCaNamingASessionOrAnAgentAreAccepted) {
  const auto& pki = testing::GetTestPki();
  struct Case {
    std::string name;
    std::string cert;
    std::string key;
  };
  // The test PKI's client certificate chains to the CA but names no session.
  const std::vector<Case> cases = {{"no certificate", "", ""}, {"not a session name", pki.clientCert, pki.clientKey}};
  for (const auto& c : cases) {
    FakeAgent agent;
    // The empty strings make the first case connect with no client certificate.
    const Error err = agent.Connect(tunnelPort, c.cert, c.key);
    // TLS 1.3 refuses a client after the client's side of the handshake has completed.
    EXPECT_TRUE(err || Eventually([&] { return agent.SessionClosed(); }, 20s)) << c.name;
  }
  const auto refused = events("tunnel_refused");
  // One tunnel_refused event per case, in case order, so index 1 is the test client certificate.
  ASSERT_EQ(refused.size(), cases.size());
  EXPECT_NE(std::string(refused[1].at("error").as_string()).find("unexpected certificate name \"test client\""),
            std::string::npos)
      << refused[1].at("error");
  // A refused tunnel leaves no listing and logs no operator port.
  EXPECT_TRUE(adminView().at("tunnels").as_array().empty());
  EXPECT_EQ(proxy->Stdout().find("operator="), std::string::npos);
}

TEST_F(JumpProxyTunnel, PersistentConnectionsAreHeldOpenAndListed) {
  FakeAgent agent;
  const IssuedPair cert = issuePersistent(kTunnelJwt, kTunnelAgentUUID);
  const Error err = agent.ConnectPersistent(tunnelPort, cert.certificate, cert.privateKey);
  ASSERT_FALSE(err) << err.Text();
  // Registration happens after the TLS handshake, so the listing is polled for.
  ASSERT_TRUE(Eventually([&] { return !tunnel("agent:" + kTunnelAgentUUID).empty(); }, 20s));
  const auto listed = tunnel("agent:" + kTunnelAgentUUID);
  EXPECT_EQ(listed.at("kind"), "persistent");
  EXPECT_EQ(listed.at("open"), true);
  // A persistent tunnel gets no operator_port.
  EXPECT_EQ(listed.if_contains("operator_port"), nullptr);
  EXPECT_FALSE(agent.SessionClosed());
}

TEST_F(JumpProxyTunnel, SigtermClosesEveryTunnelAndExitsCleanly) {
  FakeAgent agent;
  const uint16_t port = connectSession(agent, "sess-stop");
  ASSERT_NE(port, 0) << proxy->Stdout();
  OperatorClient op(port);
  ASSERT_TRUE(op.Send("y"));
  EXPECT_EQ(op.Receive(1), "y");

  proxy->Signal(SIGTERM);
  // Exit status 0 within 20 s.
  EXPECT_EQ(proxy->WaitFor(20s), 0) << proxy->Stdout() << proxy->Stderr();
  EXPECT_TRUE(Eventually([&] { return agent.SessionClosed(); }, 20s));
  EXPECT_EQ(op.Receive(1), "");
  const std::string out = proxy->Stdout();
  EXPECT_NE(out.find("jump-proxy: session sess-stop closed"), std::string::npos) << out;
  // "stopped" must be the very last line, printed after each session's closing line.
  EXPECT_TRUE(out.ends_with("jump-proxy: stopped\n")) << out;
}

}  // namespace
}  // namespace corvane::devstack
