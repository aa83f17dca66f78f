#pragma once
// A private folder per end-to-end test, with the environment the agent would give the
// subprocess and the paths of what it writes there.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/time.h"
#include "testing/process.h"

namespace corvane::testing {

class ProcessWorkspace : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("e2e_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    socket = (dir / "agent.sock").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // The subprocess's environment: data folder, agent pipe and a fixed agent UUID.
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> vars = {"PATH=/usr/bin:/bin", "CORVANE_DATA_DIR=" + (dir / "data").string(),
                                     "CORVANE_IPC_SOCKET=" + socket,
                                     "CORVANE_AGENT_UUID=6f1d1c0e-5a7b-4c4e-9d2a-0b1c2d3e4f50"};
    vars.insert(vars.end(), extra.begin(), extra.end());
    return vars;
  }

  // Today's log file of the subprocess.
  std::string logPath() const {
    const std::string date = FormatDate(Time::Local(std::chrono::system_clock::now()));
    return (dir / "data" / "logs" / ("corvane-tunnels_" + date + ".log")).string();
  }
  std::string log() const { return ReadFile(logPath()); }

  std::filesystem::path dir;
  std::string socket;
};

}  // namespace corvane::testing
