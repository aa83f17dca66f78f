#pragma once
// Shell-mode sessions end to end: the real binary, the scripted devstack agent and the
// devstack jump proxy. The operator's OpenSSH client connects to the session's operator
// port; each connection is one stream of the session, served by the built-in SSH server
// with the session's one-shot password.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devstack_session_test.h"
#include "testing/openssh_client.h"

namespace corvane {

using namespace std::chrono_literals;

inline constexpr char kShellUser[] = "e2e-operator";
inline constexpr char kShellPassword[] = "e2e-one-shot-Pw-5f3a";

class E2EShellSessions : public testing::DevstackSessionTest {
 protected:
  void SetUp() override {
    DevstackSessionTest::SetUp();
    startDevstack();
  }

  std::string prepareShellSession(const std::string& id, int ttl = 3600) const {
    return "send prepare_session {\"session_id\":\"" + id + "\",\"protocol\":\"shell\",\"shell_mode\":true," +
           "\"shell_credentials\":{\"username\":\"" + kShellUser + "\",\"password\":\"" + kShellPassword +
           "\",\"client_ip\":\"198.51.100.7\",\"email\":\"op@example.com\"},\"jump_proxy_url\":\"" + apiURL() +
           "\",\"jwt_token\":\"" + testing::kE2EJWT + "\",\"ttl\":" + std::to_string(ttl) +
           ",\"created_at\":\"${now}\",\"user_email\":\"op@example.com\",\"target\":{\"target_id\":\"" +
           testing::kE2EAgentUUID + "\",\"port\":22}}\n";
  }

  std::vector<std::string> sshCommand(uint16_t port, const std::string& password) const {
    std::vector<std::string> args = testing::OpenSSHCommand(port, password);
    args.push_back(std::string(kShellUser) + "@127.0.0.1");
    return args;
  }

  struct Outcome {
    std::optional<int> code;
    std::string out;
    std::string err;
  };
  Outcome ssh(uint16_t port, const std::string& password, const std::string& command, const std::string& name) {
    std::vector<std::string> args = sshCommand(port, password);
    args.push_back(command);
    testing::Process process(args, {"HOME=" + dir.string(), "PATH=/usr/bin:/bin"}, dir.string(), name);
    Outcome outcome{.code = process.WaitFor(60s)};
    outcome.out = process.Stdout();
    outcome.err = process.Stderr();
    return outcome;
  }

  uint16_t startShellSession(const std::string& id) {
    run(prepareShellSession(id) + "expect tunnel_status 60\n");
    EXPECT_NE(got("tunnel_status").find("\"session_id\":\"" + id + "\",\"status\":\"connected\""), std::string::npos)
        << out() << "\n--- log:\n"
        << log();
    return jumpProxy.waitForOperatorPort(id);
  }
};

}  // namespace corvane
