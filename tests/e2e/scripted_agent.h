#pragma once
// The real binary driven by the scripted devstack agent: the agent runs a script of
// messages to send and replies to expect, and its output tells what it received.

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "testing/process.h"
#include "workspace.h"

namespace corvane::testing {

class ScriptedAgentTest : public ProcessWorkspace {
 protected:
  // The subprocess's environment: the workspace's, debug logging, and extraEnv.
  std::vector<std::string> env() const {
    std::vector<std::string> extra = {"CORVANE_DEBUG=true"};
    extra.insert(extra.end(), extraEnv.begin(), extraEnv.end());
    return ProcessWorkspace::env(extra);
  }

  // Starts the agent with script, then the subprocess, and waits for the script's end.
  void run(const std::string& script) {
    using namespace std::chrono_literals;
    startAgent(script);
    tunnels = std::make_unique<Process>(std::vector<std::string>{CORVANE_TUNNELS_BIN}, env(), dir.string(), "tunnels");
    ASSERT_TRUE(Eventually([&] { return out().find("agent: script done") != std::string::npos || failed(); }, 90s))
        << out();
    ASSERT_FALSE(failed()) << out() << "\n--- log:\n" << log();
  }

  // Starts an agent (replacing the previous one) on the pipe with script, after it has
  // waited for the subprocess to register.
  void startAgent(const std::string& script) {
    using namespace std::chrono_literals;
    const std::string path = (dir / "agent.script").string();
    std::ofstream(path) << "wait-register 30\n" << script;
    agent = std::make_unique<Process>(std::vector<std::string>{DEVSTACK_AGENT_BIN, socket, path}, env(), dir.string(),
                                      "agent");
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(socket); }, 10s)) << "the devstack agent did not start";
  }

  void stopTunnels() {
    using namespace std::chrono_literals;
    tunnels->Signal(SIGTERM);
    EXPECT_EQ(tunnels->WaitFor(35s), 0) << tunnels->Stderr();
  }

  std::string out() const { return agent->Stdout(); }
  bool failed() const { return out().find("agent: FAILED") != std::string::npos; }

  // The data of the n-th message of type the script received ("agent: got TYPE id=ID DATA").
  std::string got(const std::string& type, std::string* id = nullptr, std::size_t n = 0) const {
    const std::string text = out();
    const std::regex pattern("agent: got " + type + " id=(\\S+) ([^\n]*)");
    std::size_t index = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
      if (index++ != n) continue;
      if (id != nullptr) *id = (*it)[1];
      return (*it)[2];
    }
    return "";
  }
  std::string sentID(const std::string& type) const {
    std::smatch m;
    const std::string text = out();
    return std::regex_search(text, m, std::regex("agent: sent " + type + " id=(\\S+)")) ? std::string(m[1]) : "";
  }
  std::size_t received(const std::string& type) const {
    const std::string text = out();
    const std::string needle = "agent: " + type + " from corvane-tunnels";
    std::size_t count = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++count;
    return count;
  }

  std::vector<std::string> extraEnv;
  std::unique_ptr<Process> agent;
  std::unique_ptr<Process> tunnels;
};

}  // namespace corvane::testing
