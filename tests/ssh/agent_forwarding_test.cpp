// Agent forwarding against real clients: OpenSSH's ssh -A and paramiko, each forwarding a
// real ssh-agent (started here on a socket in the test's directory) holding a fresh key.

#include <gtest/gtest.h>

#include "server_fixture.h"
#include "testing/env_guard.h"

namespace corvane::ssh {
namespace {

// The session's agent directories in dir (the server's temporary directory here).
std::vector<std::filesystem::path> agentDirectories(const std::filesystem::path& dir) {
  // Looks only one level deep and matches on names alone. directory_iterator throws if dir is
  // missing, and SetUp's create_directories ensures it exists.
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("ssh-agent-")) found.push_back(entry.path());
  }
  return found;
}

// The remote side's report: the directory's and the socket's modes, then the agent's keys
// as ssh-add lists them through the forwarded socket.
constexpr char kRemoteReport[] =
    "d=$(echo \"$TMPDIR\"/ssh-agent-*); stat -c '%a' \"$d\" \"$d/agent.sock\"; "
    "SSH_AUTH_SOCK=\"$d/agent.sock\" ssh-add -l";

// Each test starts its own ssh-agent on a socket in the test directory and loads a freshly
// generated ed25519 key into it. The key's fingerprint line is kept as the expected ssh-add -l
// output.
class AgentForwardingTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    tmp_ = dir_ / "tmp";
    std::filesystem::create_directories(tmp_);
    // The tests look for the server's forwarded agent directories under tmp_. The remote report
    // also finds them through TMPDIR.
    env_.Set("TMPDIR", tmp_.string());
    agentSocket_ = (dir_ / "agent.sock").string();
    // -D keeps the agent in the foreground as a child that TearDown can signal. Its socket appears
    // only some time after start, hence the wait below.
    agent_.emplace(std::vector<std::string>{"/usr/bin/ssh-agent", "-D", "-a", agentSocket_},
                   std::vector<std::string>{"PATH=/usr/bin:/bin"}, dir_.string(), "ssh-agent");
    ASSERT_TRUE(testing::Eventually([&] { return std::filesystem::exists(agentSocket_); }, 10s));
    const std::string key = (dir_ / "id_test").string();
    testing::Process keygen(
        {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "corvane-forwarded-key", "-f", key},
        {"PATH=/usr/bin:/bin"}, dir_.string(), "keygen");
    ASSERT_EQ(keygen.WaitFor(20s), std::optional<int>(0));
    testing::Process add({"/usr/bin/ssh-add", key}, {"PATH=/usr/bin:/bin", "SSH_AUTH_SOCK=" + agentSocket_},
                         dir_.string(), "ssh-add");
    ASSERT_EQ(add.WaitFor(20s), std::optional<int>(0)) << add.Stderr();
    // ssh-keygen -l on the public key gives the line that both tests expect ssh-add -l to print
    // through the forwarded socket.
    testing::Process fingerprint({"/usr/bin/ssh-keygen", "-l", "-f", key + ".pub"}, {"PATH=/usr/bin:/bin"},
                                 dir_.string(), "fingerprint");
    ASSERT_EQ(fingerprint.WaitFor(20s), std::optional<int>(0));
    keyListing_ = fingerprint.Stdout();
    ASSERT_NE(keyListing_.find("corvane-forwarded-key (ED25519)"), std::string::npos) << keyListing_;
  }
  // The agent runs until it is signalled, so it is stopped here, before the base fixture's own
  // teardown.
  void TearDown() override {
    if (agent_) {
      agent_->Signal(SIGTERM);
      agent_->WaitFor(10s);
    }
    ServerTest::TearDown();
  }

  testing::EnvGuard env_;
  std::filesystem::path tmp_;
  std::string agentSocket_;
  std::optional<testing::Process> agent_;
  std::string keyListing_;  // the key as ssh-add -l shows it
};

TEST_F(AgentForwardingTest, OpenSSHForwardsTheAgentToACommand) {
  testing::Process ssh(
      sshArgs(kPassword, {"-A", "-o", "ForwardAgent=yes", std::string(kUser) + "@127.0.0.1", kRemoteReport}),
      {"HOME=" + dir_.string(), "PATH=/usr/bin:/bin", "SSH_AUTH_SOCK=" + agentSocket_}, dir_.string(),
      "ssh-agent-forwarded");
  ASSERT_EQ(ssh.WaitFor(60s), std::optional<int>(0)) << ssh.Stderr() << "\n--- log:\n" << log_.Text();
  // stat prints the directory's mode and then the socket's: 700 and 600, so only the owning user
  // can reach the forwarded agent. The key as listed through that socket follows.
  EXPECT_EQ(ssh.Stdout(), "700\n600\n" + keyListing_);
  EXPECT_NE(log_.Text().find("Agent forwarding enabled for session pipe-"), std::string::npos);
  EXPECT_NE(log_.Text().find("Agent channel opened for session pipe-"), std::string::npos);
  // The connection has ended: nothing of the forwarding is left.
  EXPECT_TRUE(testing::Eventually([&] { return agentDirectories(tmp_).empty(); }, 10s));
  EXPECT_TRUE(testing::Eventually(
      [&] { return log_.Text().find("Agent channel closed for session pipe-") != std::string::npos; }, 10s));
}

// A paramiko session asks for forwarding twice, then runs the report in an interactive shell that
// exits with status 4. The leading 1 in the output shows a single agent directory. "left 0 True"
// shows the directory gone while the transport is still active.
TEST_F(AgentForwardingTest, ParamikoShellGetsOneSocketGoneWhenTheShellEnds) {
  const Outcome outcome =
      runPython(std::string(kPythonPrelude) + R"(
import paramiko.agent
channel = transport.open_session()
handler = paramiko.agent.AgentRequestHandler(channel)
# A second request: acknowledged, and nothing more is created.
channel.request_forward_agent(handler._forward_agent_handler)
channel.invoke_shell()
channel.sendall(('ls -d "$TMPDIR"/ssh-agent-* | wc -l; ' + os.environ['REPORT'] + '; exit 4\n').encode())
data = b''
deadline = time.time() + 30
while time.time() < deadline:
    if channel.recv_ready():
        data += channel.recv(65536)
    elif channel.exit_status_ready():
        break
    else:
        time.sleep(0.02)
print(data.decode(), end='')
print('exit', channel.recv_exit_status())
# The connection is still up: the shell's end alone removed the forwarding.
import glob
print('left', len(glob.glob(os.environ['TMPDIR'] + '/ssh-agent-*')), transport.is_active())
)",
                {"REPORT=" + std::string(kRemoteReport), "SSH_AUTH_SOCK=" + agentSocket_, "TMPDIR=" + tmp_.string()});
  ASSERT_EQ(outcome.exit, std::optional<int>(0)) << outcome.err << "\n--- log:\n" << log_.Text();
  EXPECT_EQ(outcome.out, "1\n700\n600\n" + keyListing_ + "exit 4\nleft 0 True\n");
  // The repeated request is logged as already enabled instead of creating a second directory.
  EXPECT_NE(log_.Text().find("Agent forwarding already enabled for session pipe-"), std::string::npos);
}

}  // namespace
}  // namespace corvane::ssh
