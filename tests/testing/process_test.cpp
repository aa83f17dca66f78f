/*
 * Tests Process with /bin/sh children. It checks that the run's sanitizer variables reach a child
 * unless the child's own environment sets them, that sanitizer headlines in standard error add a
 * nonfatal failure when the handle is destroyed, even after the output folder is gone, and that
 * ordinary error output adds none.
 */
#include "testing/process.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/env_guard.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name holds the process ID, so test processes running in parallel do not share it.
    dir_ = std::filesystem::temp_directory_path() / ("process_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A shell running script, with env as its whole environment.
  Process shell(const std::string& script, std::vector<std::string> env = {}) {
    return Process({"/bin/sh", "-c", script}, std::move(env), dir_.string(), "sh");
  }

  std::filesystem::path dir_;
};

TEST_F(ProcessTest, ChildGetsTheRunsSanitizerSettingsUnlessGivenItsOwn) {
  // The first case's env is empty, so both values come from here; the second sets TSAN_OPTIONS, so
  // only ASAN_OPTIONS is added.
  EnvGuard run({{"TSAN_OPTIONS", "from-the-run"}, {"ASAN_OPTIONS", "asan-from-the-run"}});
  struct Case {
    std::vector<std::string> env;
    std::string seen;
  };
  const Case cases[] = {
      {{}, "from-the-run asan-from-the-run\n"},
      {{"TSAN_OPTIONS=own"}, "own asan-from-the-run\n"},
  };
  for (const auto& c : cases) {
    Process child = shell("echo \"$TSAN_OPTIONS $ASAN_OPTIONS\"", c.env);
    ASSERT_EQ(child.WaitFor(10s), 0);
    EXPECT_EQ(child.Stdout(), c.seen);
  }
}

TEST_F(ProcessTest, SanitizerReportOfTheChildFailsTheTest) {
  const char* reports[] = {
      "WARNING: ThreadSanitizer: data race (pid=1)",
      "ERROR: AddressSanitizer: heap-use-after-free on address 0x1",
      "ERROR: LeakSanitizer: detected memory leaks",
      "x.cpp:1:2: runtime error: signed integer overflow",
  };
  for (const std::string report : reports) {
    // The failure is expected from the Process destructor at the end of the block, and its message
    // must contain the report line.
    EXPECT_NONFATAL_FAILURE(
        {
          Process child = shell("echo '" + report + "' >&2");
          child.WaitFor(10s);
        },
        report);
  }
}

TEST_F(ProcessTest, ReportIsSeenWhenTheTestHasRemovedTheOutputFolder) {
  // remove_all unlinks the .err file, but the destructor reads it through the descriptor opened
  // before fork.
  EXPECT_NONFATAL_FAILURE(
      {
        Process child = shell("echo 'WARNING: ThreadSanitizer: data race' >&2");
        child.WaitFor(10s);
        std::filesystem::remove_all(dir_);
      },
      "ThreadSanitizer");
}

TEST_F(ProcessTest, OrdinaryErrorOutputIsNoReport) {
  {
    Process child = shell("echo 'sh: something went wrong' >&2; exit 3");
    EXPECT_EQ(child.WaitFor(10s), 3);
    EXPECT_EQ(child.Stderr(), "sh: something went wrong\n");
  }
  // The inner block has already destroyed the Process, so its destructor's check has run.
  EXPECT_FALSE(HasNonfatalFailure());
}

}  // namespace
}  // namespace corvane::testing
