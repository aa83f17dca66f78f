// The server against real clients over loopback TCP: OpenSSH's ssh (through sshpass)
// and paramiko (Debian's, from /usr/bin/python3).

#include <unistd.h>

#include <algorithm>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <csignal>

#include "server_fixture.h"
#include "testing/process_resources.h"

namespace corvane::ssh {
namespace {

// Reads raw bytes before any SSH client speaks. read_until may take more than one line, so only
// the text up to the first newline is compared, CR LF included.
TEST_F(ServerTest, SendsExactlyTheVersionString) {
  tcp::socket socket(io_);
  socket.connect({asio::ip::address_v4::loopback(), port_});
  std::string text;
  asio::read_until(socket, asio::dynamic_buffer(text), "\n");
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), "SSH-2.0-Corvane-Agent\r\n");
}

TEST_F(ServerTest, OpenSSHRunsACommandWithItsOutputAndExitStatus) {
  // The arithmetic makes the output differ from the command text, so out-42 proves a shell ran it.
  // Stderr and exit code 7 must come back separately from stdout.
  const Outcome outcome =
      runSsh(kPassword, {std::string(kUser) + "@127.0.0.1", "echo out-$((6*7)); echo err >&2; exit 7"});
  ASSERT_TRUE(outcome.exit.has_value());
  EXPECT_EQ(*outcome.exit, 7) << outcome.err;
  EXPECT_EQ(outcome.out, "out-42\n");
  EXPECT_EQ(outcome.err, "err\n");
  // The audit log must record the successful login for the session.
  EXPECT_NE(log_.Text().find("[AUDIT] Shell mode auth success: user=operator1, session=tunnel-1"), std::string::npos);
}

TEST_F(ServerTest, TheProcessSeesSessionVariablesAndAllowedEnvOnly) {
  // SetEnv offers two variables: the custom one must reach the process, while PATH must not
  // replace the server's value. The session variables come from the server itself.
  const Outcome outcome =
      runSsh(kPassword, {"-o", "SetEnv=CORVANE_TEST_VAR=hello PATH=/evil", std::string(kUser) + "@127.0.0.1",
                         "echo \"$CORVANE_TEST_VAR|$TAV_SESSION|$SSH_TAV_USER|$SSH_TAV_USER_UUID|$SSH_TAV_HOST_UUID\"; "
                         "case \"$PATH\" in /evil*) echo path-overridden;; *) echo path-kept;; esac"});
  ASSERT_EQ(outcome.exit, std::optional<int>(0)) << outcome.err;
  // The case statement prints path-kept unless PATH starts with the offered value.
  EXPECT_EQ(outcome.out, "hello|tunnel-1|op@example.com|user-uuid-1|host-uuid-1\npath-kept\n");
}

TEST_F(ServerTest, WrongPasswordIsRefusedAndNeverLogged) {
  const std::string wrong = "Wr0ng-Secret-xyz";
  // The ssh client exits non-zero once authentication fails.
  const Outcome outcome = runSsh(wrong, {std::string(kUser) + "@127.0.0.1", "true"});
  ASSERT_TRUE(outcome.exit.has_value());
  EXPECT_NE(*outcome.exit, 0);
  EXPECT_NE(log_.Text().find("[AUDIT] Shell mode auth failure: user=operator1, reason=invalid_credentials"),
            std::string::npos);
  // The wrong secret is searched for verbatim in the whole log.
  EXPECT_EQ(log_.Text().find(wrong), std::string::npos);
  // The right password was never sent either: no password appears in any line.
  EXPECT_EQ(log_.Text().find(kPassword), std::string::npos);
}

TEST_F(ServerTest, InteractiveTerminalAnswersResizeEnvAndExitStatus) {
  // Each marker is written as arithmetic, so the terminal's echo of the typed line cannot match
  // it; only the shell's output contains MARK-1, MARK-2 or MARK-3. The PATH line is piped to grep
  // -c, so a lone 0 line proves the lowercase 'path' variable did not reach PATH.
  const Outcome outcome = runPython(std::string(kPythonPrelude) + R"(
channel = transport.open_session()
channel.update_environment({'CORVANE_A': 'one', 'path': '/evil'})
channel.get_pty(term='xterm', width=100, height=30)
channel.invoke_shell()
channel.send('stty size; echo "A=$CORVANE_A"; echo "P=$PATH" | grep -c evil; echo MARK-$((1+0))\n')
first = read_until(channel, 'MARK-1\r\n')
channel.resize_pty(width=0, height=0)
time.sleep(0.3)
channel.send('stty size; echo MARK-$((2+0))\n')
second = read_until(channel, 'MARK-2\r\n')
channel.resize_pty(width=20000, height=50)
time.sleep(0.3)
channel.send('stty size; echo MARK-$((3+0))\n')
third = read_until(channel, 'MARK-3\r\n')
channel.send('exit 5\n')
status = channel.recv_exit_status()
print('first:', '30 100' in first, 'A=one' in first, '\r\n0\r\n' in first)
print('second:', '24 80' in second)
print('third:', '50 9999' in third)
print('status:', status)
)");
  // stty size prints rows, then columns. The requested 30 by 100 must hold, a 0 by 0 resize must
  // fall back to 24 by 80, and 20000 columns must be cut to 9999. The sleeps let each resize land
  // before the next command. Exit 5 must arrive as the channel's exit status.
  ASSERT_EQ(outcome.exit, std::optional<int>(0)) << outcome.err;
  EXPECT_EQ(outcome.out, "first: True True True\nsecond: True\nthird: True\nstatus: 5\n");
}

TEST_F(ServerTest, SignalsReachACommandWithoutTerminal) {
  // The signal request is built by hand as a raw channel request with want-reply false, so there
  // is no answer to wait for. exec makes sleep replace the shell, so TERM reaches the sleeping
  // process itself and the channel then reports an exit status.
  const Outcome outcome = runPython(std::string(kPythonPrelude) + R"(
from paramiko import Message
from paramiko.common import cMSG_CHANNEL_REQUEST
def send_signal(channel, name):
    m = Message()
    m.add_byte(cMSG_CHANNEL_REQUEST)
    m.add_int(channel.remote_chanid)
    m.add_string('signal')
    m.add_boolean(False)
    m.add_string(name)
    channel.transport._send_user_message(m)
channel = transport.open_session()
channel.exec_command('echo ready; exec sleep 30')
read_until(channel, 'ready')
send_signal(channel, 'HUP')  # not one the server delivers
send_signal(channel, 'TERM')
deadline = time.time() + 20
while not channel.exit_status_ready() and time.time() < deadline:
    time.sleep(0.05)
print('ended:', channel.exit_status_ready())
)");
  ASSERT_EQ(outcome.exit, std::optional<int>(0)) << outcome.err;
  EXPECT_EQ(outcome.out, "ended: True\n");
  // Both signals are logged: HUP as unknown, TERM as sent to the process.
  EXPECT_NE(log_.Text().find("Unknown signal HUP for session pipe-"), std::string::npos);
  EXPECT_NE(log_.Text().find("Sent signal TERM to process for session pipe-"), std::string::npos);
}

TEST_F(ServerTest, OtherSubsystemsAndChannelTypesAreRefused) {
  // paramiko raises SSHException when a subsystem request is declined and ChannelException when a
  // channel open is refused, so each try prints which way the server answered.
  const Outcome outcome = runPython(std::string(kPythonPrelude) + R"(
channel = transport.open_session()
try:
    channel.invoke_subsystem('foo')
    print('subsystem: accepted')
except paramiko.SSHException:
    print('subsystem: refused')
try:
    transport.open_channel('direct-tcpip', ('127.0.0.1', 22), ('127.0.0.1', 5555), timeout=10)
    print('direct-tcpip: accepted')
except paramiko.ChannelException:
    print('direct-tcpip: refused')
)");
  ASSERT_EQ(outcome.exit, std::optional<int>(0)) << outcome.err;
  EXPECT_EQ(outcome.out, "subsystem: refused\ndirect-tcpip: refused\n");
}

// Whether a process whose command line holds marker (and is no ssh client) is alive.
bool processRunning(const std::string& marker) {
  // Scans every /proc entry. NUL separators in cmdline become spaces, so a marker spanning two
  // arguments, such as a command and its number, can match. Command lines containing ssh are
  // skipped because the client's own arguments carry the same marker.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string cmdline = testing::ReadFile(entry.path().string() + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(marker) != std::string::npos && cmdline.find("ssh") == std::string::npos) return true;
  }
  return false;
}

TEST_F(ServerTest, AShellWhoseClientIsGoneEnds) {
  {
    // -tt forces a terminal. The unusual sleep length serves as a marker unique to this test.
    testing::Process ssh(sshArgs(kPassword, {"-tt", std::string(kUser) + "@127.0.0.1", "echo started; sleep 987653"}),
                         {"HOME=" + dir_.string(), "PATH=/usr/bin:/bin"}, dir_.string(), "gone");
    ASSERT_TRUE(testing::Eventually([&] { return ssh.Stdout().find("started") != std::string::npos; }, 30s));
    ASSERT_TRUE(processRunning("sleep 987653"));
    // SIGKILL gives the client no chance to close its channel, so only the dropped TCP connection
    // tells the server the client is gone. The inner scope destroys the Process before the checks
    // below.
    ssh.Signal(SIGKILL);
    ssh.WaitFor(10s);
  }
  // The server must then end the shell's sleep and release the session's stream.
  EXPECT_TRUE(testing::Eventually([&] { return !processRunning("sleep 987653"); }, 20s));
  EXPECT_TRUE(testing::Eventually([&] { return streams_.Count() == 0; }, 20s));
}

TEST_F(ServerTest, StopEndsARunningShellAndItsChildren) {
  testing::Process ssh(sshArgs(kPassword, {std::string(kUser) + "@127.0.0.1", "echo started; sleep 987654"}),
                       {"HOME=" + dir_.string(), "PATH=/usr/bin:/bin"}, dir_.string(), "long");
  ASSERT_TRUE(testing::Eventually([&] { return ssh.Stdout() == "started\n"; }, 30s));
  // stopServer must end the session while its command is still sleeping.
  stopServer();
  EXPECT_TRUE(ssh.WaitFor(30s).has_value());
  // This is checked once, with no waiting: by the time the client has exited, the sleep must
  // already be gone.
  EXPECT_FALSE(processRunning("sleep 987654"));
}

TEST_F(ServerTest, SessionsOpenedAndClosedLeaveNoThreadProcessOrDescriptorBehind) {
  // One session first, so that what lives for the whole server (the blocking pool's
  // threads among them) exists before counting.
  ASSERT_EQ(runSsh(kPassword, {std::string(kUser) + "@127.0.0.1", "true"}, "warm-up").exit, std::optional<int>(0));
  ASSERT_TRUE(testing::Eventually([&] { return streams_.Count() == 0; }, 20s));
  const testing::ProcessResources before = testing::ResourcesOf(::getpid());

  // Twenty fresh connections, each exiting with 4: odd ones use a terminal and a shell, even ones
  // use exec. done counts those whose status arrived.
  const Outcome outcome = runPython(R"(
import os, paramiko
done = 0
for i in range(20):
    client = paramiko.SSHClient()
    client.set_missing_host_key_policy(paramiko.AutoAddPolicy())
    client.connect('127.0.0.1', port=int(os.environ['PORT']), username=os.environ['USER'],
                   password=os.environ['PASSWORD'], allow_agent=False, look_for_keys=False, timeout=20)
    channel = client.get_transport().open_session()
    if i % 2:
        channel.get_pty()
        channel.invoke_shell()
        channel.send('exit 4\n')
    else:
        channel.exec_command('exit 4')
    if channel.recv_exit_status() == 4:
        done += 1
    client.close()
print('done:', done)
)");
  ASSERT_EQ(outcome.exit, std::optional<int>(0)) << outcome.err;
  EXPECT_EQ(outcome.out, "done: 20\n") << outcome.err;
  EXPECT_TRUE(testing::Eventually([&] { return streams_.Count() == 0; }, 30s));
  // Threads may end a little after their sessions, so the thread count is polled. Descriptors and
  // child processes must match the warm-up baseline exactly.
  EXPECT_TRUE(testing::Eventually([&] { return testing::ResourcesOf(::getpid()).threads <= before.threads; }, 10s))
      << testing::ResourcesOf(::getpid()).threads << " threads, " << before.threads << " before";
  EXPECT_EQ(testing::ResourcesOf(::getpid()).descriptors, before.descriptors);
  EXPECT_EQ(testing::ChildrenOf(::getpid()), 0U);
}

class LimitedServerTest : public ServerTest {
 protected:
  // One session at most and a single allowed command; start runs with this config in place of
  // ServerTest's default.
  void SetUp() override { start({.MaxSessions = 1, .AllowedCommands = {"echo allowed"}}); }
};

TEST_F(LimitedServerTest, SessionsPastTheLimitAreClosedAtOnce) {
  // Both sessions share one connection. The second must be closed while the first shell keeps
  // working, which a command sent after the refusal checks.
  const Outcome outcome = runPython(std::string(kPythonPrelude) + R"(
first = transport.open_session()
first.get_pty()
first.invoke_shell()
# Accepted and closed at once: paramiko may see the close before open_session returns.
try:
    second = transport.open_session()
    deadline = time.time() + 20
    while not second.closed and time.time() < deadline:
        time.sleep(0.05)
    closed = second.closed
except paramiko.SSHException:
    closed = True
first.send('echo first-$((1+1))\n')
print('second closed:', closed, 'first alive:', 'first-2' in read_until(first, 'first-2'))
)");
  ASSERT_EQ(outcome.exit, std::optional<int>(0)) << outcome.err;
  EXPECT_EQ(outcome.out, "second closed: True first alive: True\n");
  // The rejection is logged together with the limit.
  EXPECT_NE(log_.Text().find("Maximum sessions reached (1), rejecting connection from pipe"), std::string::npos);
}

TEST_F(LimitedServerTest, CommandsOffTheAllowlistAreRefused) {
  // Only the exact allowed command string runs.
  const Outcome allowed = runSsh(kPassword, {std::string(kUser) + "@127.0.0.1", "echo allowed"}, "allowed");
  EXPECT_EQ(allowed.exit, std::optional<int>(0)) << allowed.err;
  EXPECT_EQ(allowed.out, "allowed\n");
  const Outcome refused = runSsh(kPassword, {std::string(kUser) + "@127.0.0.1", "echo other"}, "refused");
  // The refusal text arrives on the client's stdout.
  EXPECT_EQ(refused.out, "Command not allowed\n");
  // No exit status is sent: OpenSSH reports that with 255... or -1, never 0.
  ASSERT_TRUE(refused.exit.has_value());
  EXPECT_NE(*refused.exit, 0);
  EXPECT_NE(log_.Text().find("Command not allowed: echo other"), std::string::npos);
}

}  // namespace
}  // namespace corvane::ssh
