/*
 * Tests CompressLogFile, which replaces a log with a gzip copy at the same path plus .gz. It
 * reports failures as "Warning:" lines on the output sink instead of returning them. When the gzip
 * file cannot be created or written, the original log stays as it was and a partly written gzip
 * file is removed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logger/maintenance.h"
#include "logger_testing.h"

namespace corvane::logger {
namespace {

using testing::CapturedOutput;
using testing::Gunzip;
using testing::WriteFile;

class LoggerCompress : public testing::TempDirTest {};

// Each case must leave no output, no original file, and a .gz whose decompressed bytes equal the
// original, including an empty file and one of 20000 lines.
TEST_F(LoggerCompress, ReplacesFileWithGzip) {
  struct Case {
    std::string_view name;
    std::string content;
  };
  std::string large;
  for (int i = 0; i < 20000; ++i) large += fmt::format("2026-12-14T10:00:00Z [INFO] line {}\n", i);
  const Case cases[] = {
      {"empty", ""},
      {"one line", "2026-12-14T10:00:00Z [INFO] hello\n"},
      {"larger than one buffer", large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir() / "corvane-tunnels_2026-12-14.log";
    WriteFile(path, c.content);
    CapturedOutput out;
    CompressLogFile(path.string(), out.Sink());
    EXPECT_EQ(out.Text(), "");
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(Gunzip(path.string() + ".gz"), c.content);
  }
}

// A missing log gives a warning naming the path and the open error, and no .gz file appears.
TEST_F(LoggerCompress, MissingFileIsReported) {
  const auto path = dir() / "corvane-tunnels_2026-12-14.log";
  CapturedOutput out;
  CompressLogFile(path.string(), out.Sink());
  EXPECT_THAT(out.Text(),
              ::testing::StartsWith(fmt::format(
                  "Warning: Failed to open log file for compression {}: open {}: ", path.string(), path.string())));
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".gz"));
}

// A directory already at the .gz path makes creating the gzip file fail, and the log keeps its
// content.
TEST_F(LoggerCompress, UncreatableGzipKeepsTheLog) {
  const auto path = dir() / "corvane-tunnels_2026-12-14.log";
  WriteFile(path, "keep me\n");
  std::filesystem::create_directory(path.string() + ".gz");
  CapturedOutput out;
  CompressLogFile(path.string(), out.Sink());
  EXPECT_THAT(out.Text(),
              ::testing::StartsWith(fmt::format("Warning: Failed to create gzip file {}.gz: ", path.string())));
  EXPECT_EQ(testing::ReadFile(path), "keep me\n");
}

// Checking the link itself through symlink_status shows the .gz entry is removed, not just left
// pointing at /dev/full.
TEST_F(LoggerCompress, UnwritableGzipIsRemoved) {
  // /dev/full accepts the open and fails every write, like a full disk.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  std::string large;
  for (int i = 0; i < 50000; ++i) large += fmt::format("{} some text that compresses\n", i);
  struct Case {
    std::string_view name;
    std::string content;
    std::string_view warning;
  };
  const Case cases[] = {
      // An empty file gives the compressor nothing to write before the stream is finished.
      {"fails at the end", "", "Warning: Failed to finalize gzip for {}: write "},
      // Any content makes the compressor write (at least its header) while copying.
      {"fails while copying", "one short line\n", "Warning: Failed to compress log file {}: write "},
      {"fails while copying much", large, "Warning: Failed to compress log file {}: write "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir() / "corvane-tunnels_2026-12-14.log";
    WriteFile(path, c.content);
    std::filesystem::create_symlink("/dev/full", path.string() + ".gz");
    CapturedOutput out;
    CompressLogFile(path.string(), out.Sink());
    // The expected text is a runtime format string with the path put into its {}.
    EXPECT_THAT(out.Text(), ::testing::StartsWith(fmt::format(fmt::runtime(c.warning), path.string())));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path.string() + ".gz")));
    EXPECT_EQ(testing::ReadFile(path), c.content);
  }
}

}  // namespace
}  // namespace corvane::logger
