#pragma once
// The fixture of the fault and load suite: the devstack and the real binary as in the
// end-to-end suite, with the subprocess started before its script has run, so a test can
// watch it while the script drives it, and a session's operator port at hand.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/devstack_session_test.h"
#include "testing/process_resources.h"

namespace corvane::testing {

class FaultSuite : public DevstackSessionTest {
 protected:
  void SetUp() override {
    DevstackSessionTest::SetUp();
    startDevstack();
  }

  // Starts the agent with script and the subprocess, without waiting for the script.
  void launch(const std::string& script) {
    startAgent(script);
    tunnels = std::make_unique<Process>(std::vector<std::string>{CORVANE_TUNNELS_BIN}, env(), dir.string(), "tunnels");
  }

  // Waits for the agent's script to end; false when it failed or ran out of time.
  bool scriptDone(std::chrono::seconds limit) {
    return Eventually([&] { return out().find("agent: script done") != std::string::npos || failed(); }, limit) &&
           !failed();
  }

  ProcessResources resources() const { return ResourcesOf(tunnels->Pid()); }

  // How often text occurs in the subprocess's log.
  std::size_t logged(const std::string& text) const {
    const std::string all = log();
    std::size_t count = 0;
    for (auto pos = all.find(text); pos != std::string::npos; pos = all.find(text, pos + 1)) ++count;
    return count;
  }
};

}  // namespace corvane::testing
