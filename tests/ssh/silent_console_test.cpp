/*
 * Tests the two parts that handle a pseudo-console shell that prints nothing. FirstOutputWatch
 * waits for the first output or the process's exit, nudges the console with a CRLF after one
 * silence and gives up after a second. RecoverFromSilentConsole retries the console once and then
 * runs a pipe-mode fallback. The recovery's actions are injected as callbacks, so each case
 * scripts their results and counts their calls. A captured log checks the lines each path writes.
 */
#include "ssh/silent_console.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/captured_log.h"

namespace corvane::ssh {
namespace {

using namespace std::chrono_literals;

// Short, for the cases that wait out both silences.
constexpr SilenceTimes kShort{.beforeStimulus = 300ms, .afterStimulus = 300ms};
// Long enough that no case waits for it out.
constexpr SilenceTimes kNever{.beforeStimulus = 60s, .afterStimulus = 60s};

TEST(FirstOutputWatch, EachWayTheConsoleAnswersEndsTheWatchAsItShould) {
  enum class Event { None, Output, Exit };
  const struct {
    const char* name;
    Event before;      // told before the watch starts
    Event onStimulus;  // told by the stimulus, as the console answering it would
    SilenceTimes times;
    FirstOutputWatch::Outcome outcome;
    bool stimulated;
    const char* logged;  // a line the watch must log, or none
  } cases[] = {
      {"output at once", Event::Output, Event::None, kNever, FirstOutputWatch::Outcome::Output, false, nullptr},
      {"exit at once", Event::Exit, Event::None, kNever, FirstOutputWatch::Outcome::Exited, false, nullptr},
      {"output after the nudge", Event::None, Event::Output, kShort, FirstOutputWatch::Outcome::Output, true,
       "PTY session s1: output started after CRLF stimulus"},
      {"exit after the nudge", Event::None, Event::Exit, kShort, FirstOutputWatch::Outcome::Exited, true,
       "PTY session s1: shell process exited before producing output"},
      {"silent throughout", Event::None, Event::None, kShort, FirstOutputWatch::Outcome::Silent, true,
       "PTY session s1: still no output after CRLF stimulus (+600ms); ConPTY may be stuck"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedLog log;
    FirstOutputWatch watch;
    const auto tell = [&](Event e) {
      if (e == Event::Output) watch.OutputArrived();
      if (e == Event::Exit) watch.ProcessExited();
    };
    // Events told before Watch starts must decide the outcome at once: with kNever a waiting watch
    // would hold the test for a minute, and the stimulus is expected not to run.
    tell(c.before);
    bool stimulated = false;
    const auto outcome = watch.Watch(
        c.times,
        [&] {
          stimulated = true;
          tell(c.onStimulus);
        },
        "s1");
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(stimulated, c.stimulated);
    if (c.stimulated) {
      EXPECT_NE(log.Text().find("PTY session s1: no output after 300ms, sending CRLF stimulus"), std::string::npos)
          << log.Text();
    }
    // In the silent case the expected "+600ms" is beforeStimulus plus afterStimulus, 300 + 300 ms
    // from kShort.
    if (c.logged != nullptr) {
      EXPECT_NE(log.Text().find(c.logged), std::string::npos) << log.Text();
    }
  }
}

TEST(FirstOutputWatch, OutputFromAnotherThreadEndsTheWaitEarly) {
  FirstOutputWatch watch;
  std::thread console([&] {
    std::this_thread::sleep_for(20ms);
    // The first report must wake a Watch that is waiting out a 60 s silence after about 20 ms, and
    // the second report must leave the outcome as Output.
    watch.OutputArrived();
    watch.OutputArrived();  // later bytes change nothing
  });
  bool stimulated = false;
  EXPECT_EQ(watch.Watch(
                kNever, [&] { stimulated = true; }, "s1"),
            FirstOutputWatch::Outcome::Output);
  console.join();
  EXPECT_FALSE(stimulated);
}

// The recovery's steps as a test gives them: what each attempt returns, and what the
// client was told.
struct RecoveryScript {
  // Each attempt returns the same scripted value however often it is called; retries and fallbacks
  // count the calls so that a test can check there is exactly one retry.
  Result<ShellRun> retry = ShellRun{};
  Result<int> fallback = 0;
  bool fallbackIsPowerShell = true;
  int retries = 0;
  int fallbacks = 0;
  std::string told;

  // The callbacks capture this, so the script must outlive the returned recovery and stay at one
  // address while the recovery runs.
  SilentConsoleRecovery Steps() {
    return {.retryConsole = [this]() -> Result<ShellRun> {
              ++retries;
              return retry;
            },
            .fallbackExecutable = fallbackIsPowerShell ? "C:\\pwsh.exe" : "C:\\Windows\\System32\\cmd.exe",
            .fallbackIsPowerShell = fallbackIsPowerShell,
            .runFallback = [this]() -> Result<int> {
              ++fallbacks;
              return fallback;
            },
            .tellClient = [this](std::string_view text) { told += text; }};
  }
};

TEST(SilentConsoleRecovery, RetriesOnceThenFallsBackToPipesTellingTheClient) {
  const std::string toPipeShell = "\r\n[PowerShell ConPTY produced no output; switching to PowerShell pipe-REPL]\r\n";
  const struct {
    const char* name;
    Result<ShellRun> retry;
    Result<int> fallback;
    bool fallbackIsPowerShell;
    int exitCode;
    int fallbacks;
    std::string told;
    const char* logged;
  } cases[] = {
      {"the retry answers", ShellRun{.exitCode = 7}, 0, true, 7, 0, "", nullptr},
      // An exit code equal to any marker value is still the shell's own.
      {"the retry exits with -999", ShellRun{.exitCode = -999}, 0, true, -999, 0, "", nullptr},
      {"the retry is silent too", ShellRun{.exitCode = 1, .silent = true}, 4, true, 4, 1, toPipeShell,
       "PTY session s1: PowerShell ConPTY retry also produced no output"},
      {"the retry cannot start", Error::New("no console"), 0, true, 0, 1, toPipeShell,
       "PTY session s1: failed to retry PowerShell after silent ConPTY: no console"},
      {"no PowerShell for pipes", ShellRun{.silent = true}, 3, false, 3, 1,
       "\r\n[PowerShell did not produce output; falling back to cmd.exe]\r\n",
       "PTY session s1: falling back to C:\\Windows\\System32\\cmd.exe using pipe mode"},
      {"the fallback cannot start", ShellRun{.silent = true}, Error::New("access denied"), true, 1, 1,
       toPipeShell + "Error starting pipe fallback (C:\\pwsh.exe): access denied\r\n",
       "PTY session s1: failed to start pipe fallback C:\\pwsh.exe: access denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedLog log;
    RecoveryScript script{.retry = c.retry, .fallback = c.fallback, .fallbackIsPowerShell = c.fallbackIsPowerShell};
    // Every case expects exactly one retry. A retry that is not silent returns its own exit code
    // and skips the fallback. A silent or failed retry runs the fallback once and returns its
    // code. A fallback that cannot start yields 1, with its error appended to the client text.
    EXPECT_EQ(RecoverFromSilentConsole("s1", script.Steps()), c.exitCode);
    EXPECT_EQ(script.retries, 1);
    EXPECT_EQ(script.fallbacks, c.fallbacks);
    EXPECT_EQ(script.told, c.told);
    EXPECT_NE(log.Text().find("PTY session s1: ConPTY produced no output, retrying PowerShell once"), std::string::npos)
        << log.Text();
    if (c.logged != nullptr) {
      EXPECT_NE(log.Text().find(c.logged), std::string::npos) << log.Text();
    }
  }
}

}  // namespace
}  // namespace corvane::ssh
