/*
 * Six threads write 300 padded lines each through one Logger with a fixed clock, once without and
 * once with a 4 KiB size limit. The test then checks that every line in the log file and on
 * standard output is whole and appears once. With truncation it also checks that the file lost
 * only each writer's oldest lines and that standard output still received all 1800.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "logger_testing.h"

namespace corvane::logger {
namespace {

using testing::At;
using testing::CapturedOutput;
using testing::ChunksAfterStartNote;
using testing::FakeClock;
using testing::ReadFile;

class LoggerConcurrency : public testing::TempDirTest {};

constexpr int kWriters = 6;
constexpr int kLinesEach = 300;
// Together the writers produce 6 × 300 = 1800 lines.
const std::string kPadding(200, 'p');  // long lines make a torn write easy to see

// Splits on newlines and flags text that does not end with one, since a trailing partial line
// would otherwise be dropped without notice.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "text does not end with a newline";
  return lines;
}

TEST_F(LoggerConcurrency, LinesNeverInterleave) {
  struct Case {
    std::string_view name;
    int64_t maxFileSize;
    bool allLinesKept;
  };
  const Case cases[] = {
      {"no truncation", 0, true},
      // Truncation rewrites the file while other writers wait for the lock.
      {"truncating", 4 * 1024, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto logDir = dir() / std::string(c.name);
    CapturedOutput out;
    Options o;
    o.componentName = "corvane-tunnels";
    o.logDir = logDir.string();
    o.maxFileSize = c.maxFileSize;
    o.clock = std::make_shared<FakeClock>(At("2026-12-14T10:00:00Z"));
    o.stdoutSink = out.Sink();
    Result<std::shared_ptr<Logger>> logger = Logger::New(std::move(o));
    ASSERT_TRUE(logger.ok());
    {
      // The jthreads join when this block ends, so Close runs only after every writer has finished
      // and before the file is read.
      std::vector<std::jthread> writers;
      for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
          for (int i = 0; i < kLinesEach; ++i) (*logger)->Infof("writer {} line {} {}", w, i, kPadding);
        });
      }
    }
    (*logger)->Close();

    // The fixed clock makes every line carry the same timestamp, so one pattern matches any
    // writer's line.
    const std::regex writerLine("2026-12-14T10:00:00Z \\[INFO\\] writer (\\d+) line (\\d+) " + kPadding);
    const std::string marker = "2026-12-14T10:00:00Z [WARN] Log file truncated due to size limit";
    std::set<std::pair<int, int>> seen;
    const std::vector<std::string> lines = splitLines(ReadFile(logDir / "corvane-tunnels_2026-12-14.log"));
    for (size_t i = 0; i < lines.size(); ++i) {
      std::smatch m;
      // Only with truncation may a truncation marker appear, and only as the first line.
      if (!c.allLinesKept && i == 0 && lines[i] == marker) continue;
      ASSERT_TRUE(std::regex_match(lines[i], m, writerLine)) << "line " << i << ": " << lines[i];
      // Inserting into the set fails for a duplicate line, which would show a line written twice.
      EXPECT_TRUE(seen.emplace(std::stoi(m[1]), std::stoi(m[2])).second) << lines[i];
    }
    if (c.allLinesKept) {
      EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kLinesEach));
    } else {
      EXPECT_FALSE(seen.empty());
      EXPECT_LT(seen.size(), static_cast<size_t>(kWriters * kLinesEach));
      // Truncation keeps the newest lines, so no line may be missing from the file
      // between one of a writer's lines and its last one.
      for (int w = 0; w < kWriters; ++w) {
        // lower_bound finds the writer's earliest line still in the file; every later line up to
        // 299 must be present, and writers with none left are skipped.
        auto first = seen.lower_bound({w, 0});
        if (first == seen.end() || first->first != w) continue;
        for (int i = first->second; i < kLinesEach; ++i) EXPECT_TRUE(seen.count({w, i})) << w << " " << i;
      }
    }

    // Standard output receives every line whole, exactly once.
    std::set<std::pair<int, int>> printed;
    // Each stdout chunk after the start note must be exactly one line with its newline, and all
    // 1800 must arrive because truncation affects only the file.
    for (const std::string& chunk : ChunksAfterStartNote(out)) {
      std::smatch m;
      // The trailing newline is cut off before matching, because the pattern does not include it.
      const std::string text = chunk.substr(0, chunk.size() - 1);
      ASSERT_EQ(chunk.back(), '\n');
      ASSERT_TRUE(std::regex_match(text, m, writerLine)) << chunk;
      EXPECT_TRUE(printed.emplace(std::stoi(m[1]), std::stoi(m[2])).second) << chunk;
    }
    EXPECT_EQ(printed.size(), static_cast<size_t>(kWriters * kLinesEach));
  }
}

}  // namespace
}  // namespace corvane::logger
