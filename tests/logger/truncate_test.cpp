#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logger/maintenance.h"
#include "logger_testing.h"

namespace corvane::logger {
namespace {

using testing::At;
using testing::ReadFile;
using testing::WriteFile;

class LoggerTruncate : public testing::TempDirTest {};

TEST_F(LoggerTruncate, KeepsNewestLinesThatFit) {
  struct Case {
    std::string_view name;
    std::string_view content;
    int64_t limit;
    std::string_view kept;  // what follows the marker; unchanged when the marker is absent
    bool truncated;
  };
  const Case cases[] = {
      {"below limit", "aaa\nbbb\n", 9, "aaa\nbbb\n", false},
      {"exactly the limit", "aaa\nbbb\n", 8, "aaa\nbbb\n", false},
      {"one byte over", "aaa\nbbb\n", 7, "bbb\n", true},
      // The trailing newline's empty piece counts one byte: "ccc" + "\n" + "" + "\n" = 5.
      {"keeps whole lines in order", "aaa\nbbb\nccc\n", 9, "bbb\nccc\n", true},
      {"no trailing newline", "aaa\nbbb\nccc", 8, "bbb\nccc", true},
      // The walk stops at the first piece that does not fit, even if older ones would.
      {"stops at a long line", "a\nlong-line-here\nb\n", 6, "b\n", true},
      {"nothing but the empty tail fits", "a-very-long-line\n", 5, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir() / "corvane-tunnels_2026-12-14.log";
    WriteFile(path, c.content);
    ASSERT_FALSE(TruncateLogFile(path.string(), c.limit, At("2026-12-14T10:00:00Z")));
    if (c.truncated) {
      EXPECT_EQ(ReadFile(path), std::string(kTruncationMarker) + std::string(c.kept));
    } else {
      EXPECT_EQ(ReadFile(path), c.content);
    }
  }
}

TEST_F(LoggerTruncate, MissingFileIsAnError) {
  const auto path = dir() / "absent.log";
  const Error err = TruncateLogFile(path.string(), 10, At("2026-12-14T10:00:00Z"));
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), ::testing::StartsWith("open " + path.string() + ": "));
}

}  // namespace
}  // namespace corvane::logger
