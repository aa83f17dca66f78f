/*
 * Tests CleanupOldLogs, which removes files in a directory whose names are the component, an
 * underscore and a valid date, optionally followed by .log or .log.gz, when that date at midnight
 * UTC is before now minus the retention days. It returns an Error that is empty on success and
 * writes nothing to the output sink on these paths.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logger/maintenance.h"
#include "logger_testing.h"

namespace corvane::logger {
namespace {

using testing::At;
using testing::CapturedOutput;
using testing::WriteFile;

class LoggerCleanup : public testing::TempDirTest {};

// Kept despite old dates: the .bak suffix, .gz without .log, a copy marker, month 13, a hyphen
// instead of the underscore and another component.
TEST_F(LoggerCleanup, DeletesOnlyDatedFilesPastRetention) {
  struct Case {
    std::string_view name;
    bool deleted;
  };
  // Now is 2026-12-14 12:00 UTC, so with 7 days the cutoff is 2026-12-07 12:00 UTC and
  // a name's date counts from midnight UTC.
  const Case cases[] = {
      {"corvane-tunnels_2026-12-06.log", true},      {"corvane-tunnels_2026-12-06.log.gz", true},
      {"corvane-tunnels_2026-12-07.log", true},      {"corvane-tunnels_2026-12-07.log.gz", true},
      {"corvane-tunnels_2025-01-31", true},  // neither suffix is required
      {"corvane-tunnels_2026-12-08.log", false},     {"corvane-tunnels_2026-12-08.log.gz", false},
      {"corvane-tunnels_2026-12-14.log", false},     {"corvane-tunnels_2026-12-01.log.bak", false},
      {"corvane-tunnels_copy.log", false},           {"corvane-tunnels_2026-12-01.gz", false},
      {"corvane-tunnels_2026-12-01 (2).log", false}, {"corvane-tunnels_2026-13-01.log", false},
      {"corvane-tunnels-2026-12-01.log", false},     {"agent_2026-12-01.log", false},
  };
  for (const Case& c : cases) WriteFile(dir() / c.name, "old lines\n");
  // A directory whose name matches the pattern is left in place.
  std::filesystem::create_directory(dir() / "corvane-tunnels_2026-12-01.log");

  CapturedOutput out;
  ASSERT_FALSE(CleanupOldLogs(dir().string(), "corvane-tunnels", 7, At("2026-12-14T12:00:00Z"), out.Sink()));

  for (const Case& c : cases) {
    EXPECT_EQ(std::filesystem::exists(dir() / c.name), !c.deleted) << c.name;
  }
  EXPECT_TRUE(std::filesystem::is_directory(dir() / "corvane-tunnels_2026-12-01.log"));
  EXPECT_EQ(out.Text(), "");
}

// Now is 2026-12-14 00:00 UTC and 3 days back gives 2026-12-11 00:00, so only dates strictly
// before the cutoff are deleted.
TEST_F(LoggerCleanup, RetentionDaysMoveTheCutoff) {
  WriteFile(dir() / "agent_2026-12-11.log", "x\n");
  WriteFile(dir() / "agent_2026-12-10.log", "x\n");
  CapturedOutput out;
  ASSERT_FALSE(CleanupOldLogs(dir().string(), "agent", 3, At("2026-12-14T00:00:00Z"), out.Sink()));
  EXPECT_TRUE(std::filesystem::exists(dir() / "agent_2026-12-11.log"));  // exactly at the cutoff
  EXPECT_FALSE(std::filesystem::exists(dir() / "agent_2026-12-10.log"));
}

// A directory that cannot be opened returns an error starting with "open" and the path.
TEST_F(LoggerCleanup, UnreadableDirectoryIsAnError) {
  CapturedOutput out;
  const auto missing = dir() / "missing";
  const Error err = CleanupOldLogs(missing.string(), "agent", 7, At("2026-12-14T00:00:00Z"), out.Sink());
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("open " + missing.string() + ": "));
}

// An empty directory name returns no error.
TEST_F(LoggerCleanup, EmptyDirectoryNameDoesNothing) {
  CapturedOutput out;
  EXPECT_FALSE(CleanupOldLogs("", "agent", 7, At("2026-12-14T00:00:00Z"), out.Sink()));
}

}  // namespace
}  // namespace corvane::logger
