#pragma once
// The fixture of end-to-end session tests: the devstack jump proxy and appliance (with
// the development CA) started for each test, the real binary pointed at them, and the
// "prepare_session" message the scripted agent sends.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "devstack/jump_proxy_process.h"
#include "scripted_agent.h"

namespace corvane::testing {

inline constexpr const char* kE2EJWT = "e2e-jwt-secret-77aa";
inline constexpr const char* kE2EAgentKey = "e2e-agent-key-secret-31cd";
inline constexpr const char* kE2EAgentUUID = "6f1d1c0e-5a7b-4c4e-9d2a-0b1c2d3e4f50";  // the workspace's

class DevstackSessionTest : public ScriptedAgentTest {
 protected:
  // Starts the jump proxy with the test's JWT and appliance key plus extraProxyArgs, and
  // points the subprocess at it; extraEnv gains extraProcessEnv.
  void startDevstack(std::vector<std::string> extraProxyArgs = {}, std::vector<std::string> extraProcessEnv = {}) {
    jumpProxy.caCertFile = CORVANE_DEVSTACK_CA_CERT;
    jumpProxy.caKeyFile = CORVANE_DEVSTACK_CA_KEY;
    std::vector<std::string> args = {"--jwt", kE2EJWT, "--appliance-key", kE2EAgentKey};
    args.insert(args.end(), extraProxyArgs.begin(), extraProxyArgs.end());
    jumpProxy.start(args);
    extraEnv = {"CORVANE_APPLIANCE_URL=" + apiURL(), std::string("CORVANE_AGENT_KEY=") + kE2EAgentKey,
                // The devstack's certificates chain to the development CA, which is not
                // a public root: the appliance client finds it through OpenSSL's store.
                std::string("SSL_CERT_FILE=") + CORVANE_DEVSTACK_CA_CERT};
    extraEnv.insert(extraEnv.end(), extraProcessEnv.begin(), extraProcessEnv.end());
  }

  void TearDown() override {
    if (tunnels) stopTunnels();
    jumpProxy.stop();
    ScriptedAgentTest::TearDown();
  }

  std::string apiURL() const { return "https://127.0.0.1:" + std::to_string(jumpProxy.apiPort); }

  // The script line that sends "prepare_session" for a session of this agent.
  std::string prepareSession(const std::string& id, const std::string& protocol, uint16_t targetPort,
                             int ttl = 3600) const {
    return "send prepare_session {\"session_id\":\"" + id + "\",\"protocol\":\"" + protocol +
           "\",\"jump_proxy_url\":\"" + apiURL() + "\",\"jwt_token\":\"" + kE2EJWT +
           "\",\"ttl\":" + std::to_string(ttl) +
           ",\"created_at\":\"${now}\",\"user_email\":\"op@example.com\",\"target\":{" + "\"target_id\":\"" +
           kE2EAgentUUID + "\",\"port\":" + std::to_string(targetPort) + "}}\n";
  }

  // The script line that asks for the persistent tunnel to the devstack jump proxy.
  std::string establishPersistentTunnel() const {
    return std::string("send establish_persistent_tunnel {\"agent_uuid\":\"") + kE2EAgentUUID +
           "\",\"jump_proxy_url\":\"" + apiURL() + "\",\"jump_proxy_tunnel_url\":\"\",\"jwt_token\":\"" + kE2EJWT +
           "\"}\n";
  }

  // Every operator port the jump proxy printed for the session, in order.
  std::vector<uint16_t> operatorPorts(const std::string& id) const {
    const std::string text = jumpProxy.proxy->Stdout();
    const std::regex pattern("jump-proxy: session " + id + " operator=([0-9]+)");
    std::vector<uint16_t> ports;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
      ports.push_back(static_cast<uint16_t>(std::stoi((*it)[1])));
    }
    return ports;
  }

  devstack::JumpProxyProcess jumpProxy;
};

}  // namespace corvane::testing
