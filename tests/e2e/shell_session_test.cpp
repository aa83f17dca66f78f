// Shell-mode sessions end to end: the real binary, the scripted devstack agent and the
// devstack jump proxy. The operator's OpenSSH client connects to the session's operator
// port; each connection is one stream of the session, served by the built-in SSH server
// with the session's one-shot password.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "shell_session_fixture.h"

namespace corvane {
namespace {

TEST_F(E2EShellSessions, OpenSSHRunsACommandWithTheOneShotPassword) {
  const uint16_t port = startShellSession("e2e-shell");
  ASSERT_NE(port, 0) << jumpProxy.proxy->Stdout();

  const Outcome ran = ssh(port, kShellPassword, "echo through-$((40+2)) \"$TAV_SESSION\"; exit 3", "ssh-ok");
  EXPECT_EQ(ran.code, 3) << ran.err << "\n--- log:\n" << log();
  EXPECT_EQ(ran.out, "through-42 e2e-shell\n");

  const std::string wrong = "not-the-Password-91";
  const Outcome refused = ssh(port, wrong, "echo never", "ssh-wrong");
  EXPECT_NE(refused.code, 0);
  EXPECT_EQ(refused.out, "");

  // The session goes on serving after a refused login.
  const Outcome again = ssh(port, kShellPassword, "echo again", "ssh-again");
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "again\n");

  const std::string logText = log();
  EXPECT_NE(logText.find("[AUDIT] Shell mode auth success: user=e2e-operator, session=e2e-shell"), std::string::npos)
      << logText;
  EXPECT_NE(logText.find("[AUDIT] Shell mode auth failure: user=e2e-operator, reason=invalid_credentials"),
            std::string::npos);
  EXPECT_EQ(logText.find(wrong), std::string::npos);
  EXPECT_EQ(logText.find(kShellPassword), std::string::npos);
}

TEST_F(E2EShellSessions, AnInteractiveShellThroughTmuxShowsPromptOutputAndResize) {
  const uint16_t port = startShellSession("e2e-tmux");
  ASSERT_NE(port, 0) << jumpProxy.proxy->Stdout();
  const std::string socketPath = (dir / "tmux.sock").string();
  const std::vector<std::string> tmuxEnv = {"HOME=" + dir.string(), "PATH=/usr/bin:/bin", "TERM=xterm"};
  auto tmux = [&](std::vector<std::string> args, const std::string& name) {
    args.insert(args.begin(), {"/usr/bin/tmux", "-S", socketPath});
    testing::Process process(args, tmuxEnv, dir.string(), name);
    process.WaitFor(20s);
    return process.Stdout();
  };
  std::string command;
  for (const std::string& arg : sshCommand(port, kShellPassword)) command += "'" + arg + "' ";
  command += "-t";
  tmux({"new-session", "-d", "-x", "100", "-y", "30", "-s", "op", command}, "tmux-new");
  auto screenHas = [&](const std::string& text) {
    return testing::Eventually(
        [&] {
          return tmux({"capture-pane", "-p", "-t", "op"}, "tmux-capture").find(text) != std::string::npos;
        },
        30s);
  };
  // The remote shell's prompt (sh's "$ ", or "# " for root; tmux trims the blank).
  const bool prompted = testing::Eventually(
      [&] {
        std::istringstream lines(tmux({"capture-pane", "-p", "-t", "op"}, "tmux-prompt"));
        for (std::string line; std::getline(lines, line);) {
          if (!line.empty() && (line.back() == '$' || line.back() == '#')) return true;
        }
        return false;
      },
      30s);
  EXPECT_TRUE(prompted) << tmux({"capture-pane", "-p", "-t", "op"}, "tmux-dump-0") << "\n--- log:\n" << log();
  tmux({"send-keys", "-t", "op", "echo shell-$((6*7)); stty size", "Enter"}, "tmux-keys-1");
  EXPECT_TRUE(screenHas("shell-42")) << tmux({"capture-pane", "-p", "-t", "op"}, "tmux-dump") << "\n--- log:\n"
                                     << log();
  EXPECT_TRUE(screenHas("30 100"));
  tmux({"resize-window", "-t", "op", "-x", "120", "-y", "40"}, "tmux-resize");
  tmux({"send-keys", "-t", "op", "stty size", "Enter"}, "tmux-keys-2");
  EXPECT_TRUE(screenHas("40 120")) << tmux({"capture-pane", "-p", "-t", "op"}, "tmux-dump-2");
  tmux({"send-keys", "-t", "op", "exit", "Enter"}, "tmux-exit");
  tmux({"kill-server"}, "tmux-kill");
  EXPECT_TRUE(testing::Eventually(
      [&] {
        return log().find("[AUDIT] Shell session ended: user=e2e-operator, remote_ip=198.51.100.7") !=
               std::string::npos;
      },
      30s))
      << log();
}

// The server's host key as ssh-keyscan reports it through an operator port; empty when
// the scan got no answer.
std::string scanHostKey(uint16_t port, const std::filesystem::path& dir, const std::string& name) {
  testing::Process scan({"/usr/bin/ssh-keyscan", "-T", "10", "-t", "rsa", "-p", std::to_string(port), "127.0.0.1"},
                        {"PATH=/usr/bin:/bin"}, dir.string(), name);
  scan.WaitFor(20s);
  const std::string out = scan.Stdout();
  const std::size_t key = out.find("ssh-rsa ");
  return key == std::string::npos ? "" : out.substr(key, out.find('\n', key) - key);
}

TEST_F(E2EShellSessions, TheServerStopsAfterTheLastSessionAndTheNextOneHasANewHostKey) {
  const std::string go = (dir / "second-session.go").string();
  std::string firstKey;
  bool stopped = false;
  // The script waits for go before it starts the second session; this thread scans the
  // first session's key, then connects past its short life (a new stream makes the
  // session see its expiry) until the server has stopped, and then says go.
  std::thread operatorSide([&] {
    const uint16_t port = jumpProxy.waitForOperatorPort("e2e-key-1");
    if (port == 0) return;
    firstKey = scanHostKey(port, dir, "scan-1");
    stopped = testing::Eventually(
        [&] {
          if (log().find("SSH server shutdown complete") != std::string::npos) return true;
          scanHostKey(port, dir, "scan-expire");
          return log().find("SSH server shutdown complete") != std::string::npos;
        },
        80s);
    std::ofstream(go) << "go\n";
  });
  run(prepareShellSession("e2e-key-1", 3) + "expect tunnel_status 60\nwait-file " + go + " 120\n" +
      prepareShellSession("e2e-key-2") + "expect tunnel_status 60\n");
  operatorSide.join();
  ASSERT_TRUE(stopped) << log();
  EXPECT_NE(firstKey, "");
  EXPECT_NE(log().find("Shutting down SSH server - no active shell sessions"), std::string::npos);

  const uint16_t port = jumpProxy.waitForOperatorPort("e2e-key-2");
  ASSERT_NE(port, 0);
  const std::string secondKey = scanHostKey(port, dir, "scan-2");
  EXPECT_NE(secondKey, "");
  EXPECT_NE(secondKey, firstKey);
  const Outcome ran = ssh(port, kShellPassword, "echo second", "ssh-second");
  EXPECT_EQ(ran.code, 0) << ran.err;
  EXPECT_EQ(ran.out, "second\n");
}

}  // namespace
}  // namespace corvane
