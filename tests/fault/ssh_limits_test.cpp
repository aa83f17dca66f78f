// The built-in SSH server's limits on the real binary: as many concurrent session channels
// as it allows on one SSH connection, the next one accepted and closed at once, and many
// SSH connections opened and closed leaving no thread, child or descriptor behind. The
// operator's clients are OpenSSH's ssh and paramiko, through the devstack jump proxy.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/shell_session_fixture.h"
#include "testing/process_resources.h"

namespace corvane {
namespace {

class FaultSshLimits : public E2EShellSessions {
 protected:
  testing::ProcessResources resources() const { return testing::ResourcesOf(tunnels->Pid()); }
  std::size_t children() const { return testing::ChildrenOf(tunnels->Pid()); }
};

// Opens 64 session channels on one connection, each running cat, checks that every one
// echoes its own line, then opens a 65th and reports how the server answered it.
constexpr char kSixtyFiveChannels[] = R"(
import os, sys, time, paramiko
client = paramiko.SSHClient()
client.set_missing_host_key_policy(paramiko.AutoAddPolicy())
client.connect('127.0.0.1', port=int(os.environ['PORT']), username=os.environ['USER'],
               password=os.environ['PASSWORD'], allow_agent=False, look_for_keys=False, timeout=30)
transport = client.get_transport()
channels = []
for i in range(64):
    channel = transport.open_session(timeout=30)
    channel.exec_command('cat')
    channels.append(channel)
for i, channel in enumerate(channels):
    channel.sendall(('line-%d\n' % i).encode())
echoed = 0
for i, channel in enumerate(channels):
    want = ('line-%d\n' % i).encode()
    data = b''
    deadline = time.time() + 30
    while len(data) < len(want) and time.time() < deadline:
        if channel.recv_ready():
            data += channel.recv(1024)
        else:
            time.sleep(0.01)
    echoed += data == want
print('echoed:', echoed)
# Accepted, then closed at once: paramiko may see the close before open_session returns,
# and then says it could not open the channel; a refusal would carry a reason code.
try:
    extra = transport.open_session(timeout=30)
    deadline = time.time() + 30
    while not extra.closed and time.time() < deadline:
        time.sleep(0.02)
    print('65th:', 'closed' if extra.closed else 'open')
except paramiko.ChannelException as refused:
    print('65th: refused with code', refused.code)
except paramiko.SSHException:
    print('65th: closed')
# The 64 still work.
channels[0].sendall(b'still\n')
data = b''
deadline = time.time() + 30
while b'still\n' not in data and time.time() < deadline:
    if channels[0].recv_ready():
        data += channels[0].recv(1024)
    else:
        time.sleep(0.01)
print('first still echoes:', data == b'still\n')
client.close()
)";

TEST_F(FaultSshLimits, SixtyFourChannelsOnOneConnectionWorkAndTheSixtyFifthIsClosedAtOnce) {
  const uint16_t port = startShellSession("fault-ssh-channels");
  ASSERT_NE(port, 0) << jumpProxy.proxy->Stdout();
  const std::string script = (dir / "channels.py").string();
  std::ofstream(script) << kSixtyFiveChannels;
  testing::Process python({"/usr/bin/python3", script},
                          {"PORT=" + std::to_string(port), std::string("USER=") + kShellUser,
                           std::string("PASSWORD=") + kShellPassword, "PATH=/usr/bin:/bin"},
                          dir.string(), "channels");
  ASSERT_EQ(python.WaitFor(180s), std::optional<int>(0)) << python.Stderr();
  EXPECT_EQ(python.Stdout(), "echoed: 64\n65th: closed\nfirst still echoes: True\n") << python.Stderr();
  // Only the 65th was turned away.
  const std::string text = log();
  const std::string limitReached = "Maximum sessions reached (64), rejecting connection from ";
  const std::size_t at = text.find(limitReached);
  EXPECT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find(limitReached, at + 1), std::string::npos) << text;
  // Every cat ends with its channel when the connection closes.
  EXPECT_TRUE(testing::Eventually([&] { return children() == 0; }, 30s)) << children() << " children left";
}

TEST_F(FaultSshLimits, TwoHundredSshSessionsOpenedAndClosedLeaveNoThreadChildOrDescriptorBehind) {
  const uint16_t port = startShellSession("fault-ssh-many");
  ASSERT_NE(port, 0) << jumpProxy.proxy->Stdout();
  // One session first, so that what lives as long as the server (its blocking workers,
  // its host key) exists before counting; and one health check, whose synchronisation
  // keeps an idle REST connection of its own.
  const Outcome warmUp = ssh(port, kShellPassword, "true", "warm-up");
  ASSERT_EQ(warmUp.code, std::optional<int>(0)) << warmUp.err;
  ASSERT_TRUE(testing::Eventually([&] { return log().find("Health check: ") != std::string::npos; }, 45s)) << log();
  ASSERT_TRUE(testing::Eventually([&] { return children() == 0; }, 20s));
  const testing::ProcessResources baseline = resources();
  const std::string baselineDescriptors = testing::DescriptorTargets(tunnels->Pid());

  constexpr int kSessions = 200;
  constexpr int kAtOnce = 10;
  int succeeded = 0;
  std::string failures;
  for (int first = 0; first < kSessions; first += kAtOnce) {
    std::vector<std::unique_ptr<testing::Process>> clients;
    for (int i = first; i < first + kAtOnce; ++i) {
      std::vector<std::string> args = sshCommand(port, kShellPassword);
      // Half the sessions ask for a pseudo-terminal, half run a plain command.
      if (i % 2 == 1) args.insert(args.end() - 1, "-tt");
      args.push_back("echo session-" + std::to_string(i));
      clients.push_back(std::make_unique<testing::Process>(
          args, std::vector<std::string>{"HOME=" + dir.string(), "PATH=/usr/bin:/bin"}, dir.string(),
          "ssh-" + std::to_string(i)));
    }
    for (int i = first; i < first + kAtOnce; ++i) {
      auto& client = clients[static_cast<std::size_t>(i - first)];
      const std::optional<int> code = client->WaitFor(120s);
      const std::string expected = "session-" + std::to_string(i);
      if (code == std::optional<int>(0) && client->Stdout().find(expected) != std::string::npos) {
        ++succeeded;
      } else {
        failures += expected + ": exit " + (code ? std::to_string(*code) : "none") + ", " + client->Stderr() + "\n";
      }
    }
  }
  EXPECT_EQ(succeeded, kSessions) << failures;

  testing::ProcessResources now;
  std::size_t left = 0;
  EXPECT_TRUE(testing::Eventually(
      [&] {
        now = resources();
        left = children();
        return testing::SameHandles(now, baseline) && left == 0;
      },
      30s))
      << "descriptors " << baseline.descriptors << " -> " << now.descriptors << ", threads " << baseline.threads
      << " -> " << now.threads << ", children " << left << "\nbefore:\n"
      << baselineDescriptors << "after:\n"
      << testing::DescriptorTargets(tunnels->Pid());
}

}  // namespace
}  // namespace corvane
