// The real binary, started as the agent starts it: command line, log files, the agent
// pipe and the way it stops.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "core/time.h"
#include "testing/process.h"
#include "workspace.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Eventually;
using testing::Process;
using testing::ReadFile;

// The fixture launches the real binary in the workspace directory; log() and logPath() come from
// ProcessWorkspace.
class ProcessLifecycle : public testing::ProcessWorkspace {
 protected:
  // The binary path is put in front of args, so callers pass only options.
  std::unique_ptr<Process> tunnels(std::vector<std::string> args = {}, std::vector<std::string> extraEnv = {}) {
    args.insert(args.begin(), CORVANE_TUNNELS_BIN);
    return std::make_unique<Process>(args, env(std::move(extraEnv)), dir.string(), "tunnels");
  }

  std::unique_ptr<Process> agent() {
    auto p =
        std::make_unique<Process>(std::vector<std::string>{DEVSTACK_AGENT_BIN, socket}, env(), dir.string(), "agent");
    // EXPECT rather than ASSERT because ASSERT needs a void function; the failure is recorded and
    // the process is still returned.
    EXPECT_TRUE(Eventually([&] { return fs::exists(socket); }, 10s)) << "the devstack agent did not start";
    return p;
  }

  // The whole log is read again on each call, so inside Eventually it sees lines written since the
  // last poll.
  bool logHas(const std::string& text) const { return log().find(text) != std::string::npos; }
};

TEST_F(ProcessLifecycle, VersionPrintsTheBuildAndDoesNothingElse) {
  auto p = tunnels({"-version"});
  EXPECT_EQ(p->WaitFor(10s), 0);
  EXPECT_EQ(p->Stdout(), "Corvane Tunnels v4.0.0 (build: 501228c1)\n");
  EXPECT_EQ(p->Stderr(), "");
  // No logs folder may exist afterwards: printing the version must not set up logging.
  EXPECT_FALSE(fs::exists(dir / "data" / "logs"));
}

TEST_F(ProcessLifecycle, HelpAndUnknownOptions) {
  auto help = tunnels({"-h"});
  EXPECT_EQ(help->WaitFor(10s), 0);
  EXPECT_NE(help->Stderr().find("Show version information"), std::string::npos);

  auto bad = tunnels({"-bogus"});
  // An unknown flag exits with 2, prints the usage to stderr and writes nothing to stdout.
  EXPECT_EQ(bad->WaitFor(10s), 2);
  EXPECT_NE(bad->Stderr().find("flag provided but not defined: -bogus\nUsage of corvane-tunnels:"), std::string::npos);
  EXPECT_EQ(bad->Stdout(), "");
}

TEST_F(ProcessLifecycle, RegistersWithTheAgentLogsToTheDailyFileAndStopsOnSigterm) {
  // The agent starts first, so its socket exists before the binary tries to connect.
  auto a = agent();
  auto t = tunnels();
  ASSERT_TRUE(Eventually([&] { return logHas("Registered with corvane-agent (version: devstack)"); }, 20s))
      << log() << t->Stderr();
  EXPECT_TRUE(Eventually(
      [&] { return a->Stdout().find("agent: ipc_register from corvane-tunnels") != std::string::npos; }, 5s));

  t->Signal(SIGTERM);
  EXPECT_EQ(t->WaitFor(35s), 0) << t->Stderr();
  const std::string text = log();
  EXPECT_NE(text.find("[INFO] Received signal terminated, shutting down\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[INFO] Shutdown complete\n"), std::string::npos) << text;

  // A line, at the start of the log or after a newline, with an ISO timestamp ending in Z or an
  // offset, then the start message with version and build.
  EXPECT_TRUE(std::regex_search(
      text,
      std::regex(
          R"((^|\n)\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2}) \[INFO\] Starting corvane-tunnels v4\.0\.0-501228c1\n)")))
      << text;
  struct stat st {};
  ASSERT_EQ(::stat(logPath().c_str(), &st), 0);
  // The mask 0777 drops the file type bits; 0600 leaves read and write to the owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Every line also reaches standard output.
  EXPECT_NE(t->Stdout().find("[INFO] Shutdown complete"), std::string::npos);
}

TEST_F(ProcessLifecycle, SigtermWhileStillWaitingForTheAgentEndsPromptlyAndCleanly) {
  auto t = tunnels();  // no agent: the pipe client keeps retrying
  // Waiting for a logged connection failure makes SIGTERM arrive while the client is retrying; the
  // 10 s limit is shorter than the 35 s used when an agent is connected.
  ASSERT_TRUE(Eventually([&] { return logHas("IPC connection failed"); }, 20s)) << log();
  t->Signal(SIGTERM);
  EXPECT_EQ(t->WaitFor(10s), 0) << t->Stderr();
  const std::string text = log();
  EXPECT_NE(text.find("[INFO] Received signal terminated, shutting down\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[INFO] Shutdown complete\n"), std::string::npos) << text;
  EXPECT_EQ(t->Stderr(), "");
}

TEST_F(ProcessLifecycle, InterruptStopsItToo) {
  auto a = agent();
  auto t = tunnels();
  // The signal is sent only after the feature has started, so the stop runs through the full
  // shutdown and its log names the signal "interrupt".
  ASSERT_TRUE(Eventually([&] { return logHas("Feature started successfully"); }, 20s)) << log();
  t->Signal(SIGINT);
  EXPECT_EQ(t->WaitFor(35s), 0);
  EXPECT_TRUE(logHas("[INFO] Received signal interrupt, shutting down\n"));
}

}  // namespace
}  // namespace corvane
