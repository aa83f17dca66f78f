/*
 * Tests of the file-backed Logger through its public calls, each run in a fresh temporary
 * directory. The LoggerFile fixture builds Options that put the log directory at data/logs inside
 * that directory and share a FakeClock the test can move. It also sends console output to a
 * CapturedOutput, so each test can check both the file and what reached stdout. Moving the clock
 * past a local midnight makes the next write switch to the new day's file, and WaitBackground
 * waits for the compression and clean-up that the switch starts. Size limits, sync failures and
 * start-up errors are driven by real file-system state, such as directories or /dev/null links
 * placed where log files would go.
 */
#include "logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "logger_testing.h"

namespace corvane::logger {
namespace {

using testing::At;
using testing::CapturedOutput;
using testing::ChunksAfterStartNote;
using testing::FakeClock;
using testing::Gunzip;
using testing::kTruncationMarker;
using testing::Mode;
using testing::ReadFile;
using testing::TextAfterStartNote;
using testing::WriteFile;

class LoggerFile : public testing::TempDirTest {
 protected:
  // Replaces clock_ with a new FakeClock on every call, so options must run before a test calls
  // clock_->Set.
  Options options(std::string_view now) {
    clock_ = std::make_shared<FakeClock>(At(now));
    Options o;
    o.serviceName = "corvane-tunnels";
    o.componentName = "corvane-tunnels";
    o.logDir = logDir().string();
    o.clock = clock_;
    o.stdoutSink = out_.Sink();
    return o;
  }
  // A failed New is reported with its error text and yields null, which is why callers follow it
  // with ASSERT_TRUE.
  std::shared_ptr<Logger> newLogger(Options o) {
    Result<std::shared_ptr<Logger>> logger = Logger::New(std::move(o));
    EXPECT_TRUE(logger.ok()) << (logger.ok() ? "" : logger.error().Text());
    return logger.ok() ? logger.value() : nullptr;
  }
  std::filesystem::path logDir() const { return dir() / "data" / "logs"; }
  std::filesystem::path logFile(std::string_view date) const {
    return logDir() / fmt::format("corvane-tunnels_{}.log", date);
  }

  std::shared_ptr<FakeClock> clock_;
  CapturedOutput out_;
};

TEST_F(LoggerFile, WritesEachLineToTodaysFileAndStdout) {
  auto logger = newLogger(options("2026-12-14T10:00:00+01:00"));
  ASSERT_TRUE(logger);
  logger->Infof("Starting {} {}", "corvane-tunnels", "v4.0.0");
  logger->Warnf("Security: {}", "refused");
  logger->Errorf("failed: {}", 42);
  // A level outside the named ones is written with the word INFO, as LevelWord does.
  logger->Write(static_cast<Level>(9), "odd level");
  // The newline inside the argument is escaped, so the forged text stays part of one line in both
  // the file and stdout.
  logger->Warnf("Bad session routing header: {}", "x\n2026-12-14T10:00:00+01:00 [INFO] forged");

  const std::vector<std::string> want = {
      "2026-12-14T10:00:00+01:00 [INFO] Starting corvane-tunnels v4.0.0\n",
      "2026-12-14T10:00:00+01:00 [WARN] Security: refused\n",
      "2026-12-14T10:00:00+01:00 [ERROR] failed: 42\n",
      "2026-12-14T10:00:00+01:00 [INFO] odd level\n",
      "2026-12-14T10:00:00+01:00 [WARN] Bad session routing header: x\\n2026-12-14T10:00:00+01:00 [INFO] forged\n",
  };
  // Stdout receives each line as its own chunk, ending with its newline.
  EXPECT_EQ(ChunksAfterStartNote(out_), want);
  EXPECT_EQ(ReadFile(logFile("2026-12-14")), want[0] + want[1] + want[2] + want[3] + want[4]);
}

TEST_F(LoggerFile, FileNameFollowsTheLocalDate) {
  // 23:30 UTC on the 14th is already the 15th at +01:00.
  auto logger = newLogger(options("2026-12-15T00:30:00+01:00"));
  ASSERT_TRUE(logger);
  logger->Infof("x");
  EXPECT_TRUE(std::filesystem::exists(logFile("2026-12-15")));
}

TEST_F(LoggerFile, EmptyComponentNameIsAgent) {
  Options o = options("2026-12-14T10:00:00Z");
  // With no component name, the file is named after agent instead.
  o.componentName.clear();
  auto logger = newLogger(std::move(o));
  ASSERT_TRUE(logger);
  logger->Infof("x");
  EXPECT_EQ(ReadFile(logDir() / "agent_2026-12-14.log"), "2026-12-14T10:00:00Z [INFO] x\n");
}

TEST_F(LoggerFile, PermissionsOfDirectoryAndFiles) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows files have no POSIX permission bits (the folders' access lists are inherited)";
#endif
  // A zero umask makes the modes checked below reflect only what the logger asks for, not the
  // process's mask.
  const mode_t old = ::umask(0);
  auto logger = newLogger(options("2026-12-14T23:59:59Z"));
  ASSERT_TRUE(logger);
  logger->Infof("day one");
  // Crossing midnight makes the second write open the new day's file and compress the first one,
  // whose .gz mode is checked as well.
  clock_->Set(At("2026-12-15T00:00:00Z"));
  logger->Infof("day two");
  logger->WaitBackground();
  ::umask(old);

  // Directories are created with 0755 and log files with 0600, including the compressed one.
  EXPECT_EQ(Mode(dir() / "data"), 0755);
  EXPECT_EQ(Mode(logDir()), 0755);
  EXPECT_EQ(Mode(logFile("2026-12-15")), 0600);
  EXPECT_EQ(Mode(logFile("2026-12-14").string() + ".gz"), 0600);
}

TEST_F(LoggerFile, DebugLinesOnlyInDebugModeWithCallerLocation) {
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug mode" : "normal mode");
    CapturedOutput out;
    Options o = options("2026-12-14T10:00:00Z");
    o.debugMode = debug;
    o.stdoutSink = out.Sink();
    // The directory is wiped between the two modes, so the second run's file holds only its own
    // lines.
    std::filesystem::remove_all(logDir());
    auto logger = newLogger(std::move(o));
    ASSERT_TRUE(logger);
    EXPECT_EQ(logger->DebugMode(), debug);

    // Each number is the line of the call that follows it, so the expected location matches the
    // caller of Debugf and of Write.
    const unsigned FormatLine = std::source_location::current().line() + 1;
    logger->Debugf("dialing {}", "10.0.0.1:3389");
    const unsigned writeLine = std::source_location::current().line() + 1;
    logger->Write(Level::Debug, "raw debug");
    logger->Infof("info has no location");

    std::string want;
    if (debug) {
      want += fmt::format("2026-12-14T10:00:00Z [DEBUG] [tests/logger/logger_test.cpp:{}] dialing 10.0.0.1:3389\n",
                          FormatLine);
      want += fmt::format("2026-12-14T10:00:00Z [DEBUG] [tests/logger/logger_test.cpp:{}] raw debug\n", writeLine);
    }
    // INFO lines carry no location, even in debug mode.
    want += "2026-12-14T10:00:00Z [INFO] info has no location\n";
    EXPECT_EQ(TextAfterStartNote(out), want);
    EXPECT_EQ(ReadFile(logFile("2026-12-14")), want);
  }
}

TEST_F(LoggerFile, EmptyLogDirWritesNothingToDisk) {
  // Run from inside the empty temporary directory so a stray relative path would show.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir());
  Options o = options("2026-12-14T10:00:00Z");
  o.logDir.clear();
  auto logger = newLogger(std::move(o));
  ASSERT_TRUE(logger);
  logger->Infof("one");
  clock_->Set(At("2026-12-15T10:00:00Z"));
  logger->Infof("two");
  logger->Close();
  std::filesystem::current_path(cwd);

  // Nothing was created under the directory, not even a dated file, while both lines still reached
  // stdout across the date change.
  EXPECT_TRUE(std::filesystem::is_empty(dir()));
  EXPECT_EQ(TextAfterStartNote(out_), "2026-12-14T10:00:00Z [INFO] one\n2026-12-15T10:00:00Z [INFO] two\n");
}

TEST_F(LoggerFile, MidnightOpensNewFileCompressesAndCleansUp) {
  auto logger = newLogger(options("2026-12-14T23:59:58+01:00"));
  ASSERT_TRUE(logger);
  logger->Infof("before {}", 1);
  logger->Infof("before {}", 2);
  // Files that appear after start-up are only looked at after the next date change.
  std::filesystem::create_directories(logDir());
  // Of these, the two oldest are removed at the next date change while the one seven days before
  // the new day is kept.
  WriteFile(logFile("2026-12-01"), "expired\n");
  WriteFile(logFile("2026-12-02").string() + ".gz", "expired\n");
  WriteFile(logFile("2026-12-08"), "recent\n");

  clock_->Set(At("2026-12-15T00:00:01+01:00"));
  logger->Infof("after");
  // WaitBackground lets the compression and removals finish before the checks.
  logger->WaitBackground();

  EXPECT_FALSE(std::filesystem::exists(logFile("2026-12-14")));
  // The finished day's plain file is replaced by its gzip, which holds exactly that day's lines.
  EXPECT_EQ(Gunzip(logFile("2026-12-14").string() + ".gz"),
            "2026-12-14T23:59:58+01:00 [INFO] before 1\n2026-12-14T23:59:58+01:00 [INFO] before 2\n");
  EXPECT_EQ(ReadFile(logFile("2026-12-15")), "2026-12-15T00:00:01+01:00 [INFO] after\n");
  EXPECT_FALSE(std::filesystem::exists(logFile("2026-12-01")));
  EXPECT_FALSE(std::filesystem::exists(logFile("2026-12-02").string() + ".gz"));
  EXPECT_TRUE(std::filesystem::exists(logFile("2026-12-08")));
  // No warning was printed, so the rotation, compression and removals all succeeded.
  EXPECT_EQ(out_.Text().find("Warning"), std::string::npos) << out_.Text();
}

TEST_F(LoggerFile, StartupRemovesExpiredFiles) {
  // The files are planted before New, because the start-up pass is what removes them.
  std::filesystem::create_directories(logDir());
  WriteFile(logFile("2026-12-06"), "expired\n");
  WriteFile(logFile("2026-12-05").string() + ".gz", "expired\n");
  // Names with an extra suffix or without a date are left alone, while the two dated ones above
  // are removed.
  WriteFile(logDir() / "corvane-tunnels_2026-12-01.log.bak", "kept\n");
  WriteFile(logDir() / "corvane-tunnels_copy.log", "kept\n");
  auto logger = newLogger(options("2026-12-14T10:00:00Z"));
  ASSERT_TRUE(logger);

  EXPECT_FALSE(std::filesystem::exists(logFile("2026-12-06")));
  EXPECT_FALSE(std::filesystem::exists(logFile("2026-12-05").string() + ".gz"));
  EXPECT_TRUE(std::filesystem::exists(logDir() / "corvane-tunnels_2026-12-01.log.bak"));
  EXPECT_TRUE(std::filesystem::exists(logDir() / "corvane-tunnels_copy.log"));
}

// Every line below is 35 bytes with its newline: "2026-12-14T10:00:00Z [INFO] msg-NN\n".
std::string line(int i) { return fmt::format("2026-12-14T10:00:00Z [INFO] msg-{:02}\n", i); }

TEST_F(LoggerFile, SizeLimitKeepsNewestLinesAfterMarker) {
  Options o = options("2026-12-14T10:00:00Z");
  // With 35-byte lines the file is 70 bytes before the third write, which is not over 100, so the
  // third line is appended and the file reaches 105.
  o.maxFileSize = 100;
  auto logger = newLogger(std::move(o));
  ASSERT_TRUE(logger);
  for (int i = 0; i < 3; ++i) logger->Infof("msg-{:02}", i);
  // The limit is checked before each line, so the third line may pass it.
  EXPECT_EQ(ReadFile(logFile("2026-12-14")), line(0) + line(1) + line(2));

  logger->Infof("msg-{:02}", 3);
  EXPECT_EQ(ReadFile(logFile("2026-12-14")), std::string(kTruncationMarker) + line(1) + line(2) + line(3));

  // The marker makes the file reach the limit again: the next line drops it and the
  // oldest line.
  logger->Infof("msg-{:02}", 4);
  EXPECT_EQ(ReadFile(logFile("2026-12-14")), std::string(kTruncationMarker) + line(2) + line(3) + line(4));
  EXPECT_EQ(out_.Text().find("Warning"), std::string::npos) << out_.Text();
}

TEST_F(LoggerFile, FileOfExactlyTheLimitIsNotTruncatedUntilItGrows) {
  Options o = options("2026-12-14T10:00:00Z");
  // Two lines make exactly 70 bytes. A file at the limit is not over it, so the third line is
  // appended and only the fourth write finds 105 bytes.
  o.maxFileSize = 70;
  auto logger = newLogger(std::move(o));
  ASSERT_TRUE(logger);
  logger->Infof("msg-{:02}", 0);
  logger->Infof("msg-{:02}", 1);
  ASSERT_EQ(std::filesystem::file_size(logFile("2026-12-14")), 70u);

  logger->Infof("msg-{:02}", 2);
  EXPECT_EQ(ReadFile(logFile("2026-12-14")), line(0) + line(1) + line(2));

  logger->Infof("msg-{:02}", 3);
  // Only one 35-byte line fits beside the empty tail's byte, because two would make 71, which is
  // over 70.
  EXPECT_EQ(ReadFile(logFile("2026-12-14")), std::string(kTruncationMarker) + line(2) + line(3));
}

TEST_F(LoggerFile, NewFailsWhenDirectoryCannotBeCreated) {
  // A regular file where the data directory should be makes directory creation fail, and the error
  // names that path after the fixed prefixes.
  WriteFile(dir() / "data", "a file, not a directory\n");
  Result<std::shared_ptr<Logger>> logger = Logger::New(options("2026-12-14T10:00:00Z"));
  ASSERT_FALSE(logger.ok());
  EXPECT_THAT(
      logger.error().Text(),
      ::testing::StartsWith(fmt::format("failed to initialize file logging: failed to create log directory: mkdir {}: ",
                                        (dir() / "data").string())));
}

TEST_F(LoggerFile, NewFailsWhenTodaysFileCannotBeOpened) {
  std::filesystem::create_directories(logFile("2026-12-14"));  // a directory in its place
  Result<std::shared_ptr<Logger>> logger = Logger::New(options("2026-12-14T10:00:00Z"));
  ASSERT_FALSE(logger.ok());
  const std::string path = logFile("2026-12-14").string();
  // The open error is wrapped twice, and both layers name the path.
  EXPECT_THAT(logger.error().Text(),
              ::testing::StartsWith(
                  fmt::format("failed to initialize file logging: failed to open log file {}: open {}: ", path, path)));
}

TEST_F(LoggerFile, FailedRotationWarnsOnceAndKeepsStdout) {
  auto logger = newLogger(options("2026-12-14T23:59:59Z"));
  ASSERT_TRUE(logger);
  logger->Infof("old day");
  std::filesystem::create_directories(logFile("2026-12-15"));  // the new day's file cannot be opened
  clock_->Set(At("2026-12-15T00:00:00Z"));
  logger->Infof("new day 1");
  logger->Infof("new day 2");
  logger->WaitBackground();

  const std::string path = logFile("2026-12-15").string();
  const std::vector<std::string> chunks = ChunksAfterStartNote(out_);
  // Four chunks: the old day's line, a single warning for the failed open, then both new-day
  // lines. The second line after the failure prints no further warning.
  ASSERT_EQ(chunks.size(), 4u) << out_.Text();
  EXPECT_EQ(chunks[0], "2026-12-14T23:59:59Z [INFO] old day\n");
  EXPECT_THAT(chunks[1], ::testing::StartsWith(fmt::format(
                             "Warning: Log rotation failed: failed to open log file {}: open {}: ", path, path)));
  EXPECT_EQ(chunks[1].back(), '\n');
  EXPECT_EQ(chunks[2], "2026-12-15T00:00:00Z [INFO] new day 1\n");
  EXPECT_EQ(chunks[3], "2026-12-15T00:00:00Z [INFO] new day 2\n");
  // The finished day was still compressed.
  EXPECT_EQ(Gunzip(logFile("2026-12-14").string() + ".gz"), "2026-12-14T23:59:59Z [INFO] old day\n");
}

// Every line is synced to disk as it is written. A file that cannot be synced (here
// /dev/null, in place of each day's file) is reported once per opened file.
TEST_F(LoggerFile, EachLineIsSyncedAndAFileThatCannotBeIsReportedOnce) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a log file path that refuses a sync: a symbolic link to a device, which Wine 8 cannot create";
#endif
  std::filesystem::create_directories(logDir());
  // Both days' files are links to /dev/null, which accepts writes but refuses a sync.
  for (const char* date : {"2026-12-14", "2026-12-15"}) std::filesystem::create_symlink("/dev/null", logFile(date));
  auto logger = newLogger(options("2026-12-14T23:59:59Z"));
  ASSERT_TRUE(logger);
  logger->Infof("one");
  logger->Infof("two");
  clock_->Set(At("2026-12-15T00:00:00Z"));
  logger->Infof("three");
  logger->WaitBackground();

  const std::vector<std::string> chunks = ChunksAfterStartNote(out_);
  // Five chunks: one sync warning per opened file, each printed before the first line written to
  // that file, and none for the second line to the same file.
  ASSERT_EQ(chunks.size(), 5u) << out_.Text();
  EXPECT_THAT(chunks[0], ::testing::StartsWith(fmt::format("Warning: Failed to sync log file: sync {}: ",
                                                           logFile("2026-12-14").string())));
  EXPECT_EQ(chunks[1], "2026-12-14T23:59:59Z [INFO] one\n");
  EXPECT_EQ(chunks[2], "2026-12-14T23:59:59Z [INFO] two\n");
  EXPECT_THAT(chunks[3], ::testing::StartsWith(fmt::format("Warning: Failed to sync log file: sync {}: ",
                                                           logFile("2026-12-15").string())));
  EXPECT_EQ(chunks[4], "2026-12-15T00:00:00Z [INFO] three\n");
}

// Debug lines are written to the file but not synced one by one: only the next line of
// another level meets the file that cannot be synced.
TEST_F(LoggerFile, DebugLinesAreNotSyncedOneByOne) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a log file path that refuses a sync: a symbolic link to a device, which Wine 8 cannot create";
#endif
  std::filesystem::create_directories(logDir());
  std::filesystem::create_symlink("/dev/null", logFile("2026-12-14"));
  Options o = options("2026-12-14T10:00:00Z");
  o.debugMode = true;
  auto logger = newLogger(o);
  ASSERT_TRUE(logger);
  logger->Write(Level::Debug, "step one");
  logger->Write(Level::Debug, "step two");
  logger->Infof("done");

  const std::vector<std::string> chunks = ChunksAfterStartNote(out_);
  // The two debug lines are written without a sync, so the first sync and its warning come with
  // the INFO line, after both debug lines on stdout.
  ASSERT_EQ(chunks.size(), 4u) << out_.Text();
  EXPECT_THAT(chunks[0], ::testing::HasSubstr("[DEBUG]"));
  EXPECT_THAT(chunks[0], ::testing::HasSubstr("step one"));
  EXPECT_THAT(chunks[1], ::testing::HasSubstr("step two"));
  EXPECT_THAT(chunks[2], ::testing::StartsWith(fmt::format("Warning: Failed to sync log file: sync {}: ",
                                                           logFile("2026-12-14").string())));
  EXPECT_EQ(chunks[3], "2026-12-14T10:00:00Z [INFO] done\n");
}

TEST_F(LoggerFile, CloseLeavesStdoutUntilTheDateChanges) {
  auto logger = newLogger(options("2026-12-14T10:00:00Z"));
  ASSERT_TRUE(logger);
  logger->Infof("kept");
  logger->Close();
  // After Close, lines reach only stdout until a date change opens the new day's file.
  logger->Infof("stdout only");
  EXPECT_EQ(ReadFile(logFile("2026-12-14")), "2026-12-14T10:00:00Z [INFO] kept\n");

  clock_->Set(At("2026-12-15T10:00:00Z"));
  logger->Infof("next day");
  logger->WaitBackground();
  EXPECT_EQ(ReadFile(logFile("2026-12-15")), "2026-12-15T10:00:00Z [INFO] next day\n");
  EXPECT_EQ(TextAfterStartNote(out_),
            "2026-12-14T10:00:00Z [INFO] kept\n2026-12-14T10:00:00Z [INFO] stdout only\n"
            "2026-12-15T10:00:00Z [INFO] next day\n");
}

}  // namespace
}  // namespace corvane::logger
