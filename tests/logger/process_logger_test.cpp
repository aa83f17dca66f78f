/*
 * Checks the process-wide logger. Once it is set, LogInfof, LogWarnf and LogErrorf write through
 * it, Close stops the file but not stdout, and with no logger set these calls print nothing.
 * TearDown clears the process logger before the temporary directory is removed, so a failing test
 * does not leave it set for later tests.
 */
#include <gtest/gtest.h>

#include "logger_testing.h"

namespace corvane::logger {
namespace {

using testing::At;
using testing::CapturedOutput;
using testing::FakeClock;
using testing::ReadFile;
using testing::TextAfterStartNote;

class LoggerProcess : public testing::TempDirTest {
 protected:
  void TearDown() override {
    SetProcessLogger(nullptr);
    TempDirTest::TearDown();
  }
};

TEST_F(LoggerProcess, PackageFunctionsUseTheProcessLogger) {
  CapturedOutput out;
  Options o;
  o.componentName = "corvane-tunnels";
  o.logDir = dir().string();
  o.clock = std::make_shared<FakeClock>(At("2026-12-14T10:00:00Z"));
  o.stdoutSink = out.Sink();
  Result<std::shared_ptr<Logger>> logger = Logger::New(std::move(o));
  ASSERT_TRUE(logger.ok());

  SetProcessLogger(*logger);
  EXPECT_EQ(ProcessLogger(), *logger);
  LogInfof("[PermanentTunnel] {} tunnels", 3);
  LogWarnf("Security: refused {}", "10.0.0.1");
  // An Error argument is formatted as its text.
  LogErrorf("failed: {}", Error::New("boom"));
  const std::string want =
      "2026-12-14T10:00:00Z [INFO] [PermanentTunnel] 3 tunnels\n"
      "2026-12-14T10:00:00Z [WARN] Security: refused 10.0.0.1\n"
      "2026-12-14T10:00:00Z [ERROR] failed: boom\n";
  EXPECT_EQ(TextAfterStartNote(out), want);
  EXPECT_EQ(ReadFile(dir() / "corvane-tunnels_2026-12-14.log"), want);

  // Close acts on the process logger: later lines still reach stdout, but the file keeps its
  // earlier content.
  Close();
  LogInfof("after close");
  EXPECT_EQ(ReadFile(dir() / "corvane-tunnels_2026-12-14.log"), want);
  EXPECT_EQ(TextAfterStartNote(out), want + "2026-12-14T10:00:00Z [INFO] after close\n");

  SetProcessLogger(nullptr);
  EXPECT_EQ(ProcessLogger(), nullptr);
  // With no process logger these calls and Close do nothing, and the captured output stays as it
  // was.
  LogInfof("nobody hears this");
  LogWarnf("nor this");
  LogErrorf("nor this");
  Close();
  EXPECT_EQ(TextAfterStartNote(out), want + "2026-12-14T10:00:00Z [INFO] after close\n");
}

}  // namespace
}  // namespace corvane::logger
