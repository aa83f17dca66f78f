/*
 * Implements the silence watchdog and the order of recovery attempts. Other threads set the output
 * and exit flags through mark, and waitFor reads them under the same mutex. Watch calls waitFor
 * twice, once on each side of the stimulus. RecoverFromSilentConsole then runs the caller's retry,
 * fallback and client-notice steps in a fixed order.
 */
#include "ssh/silent_console.h"

#include "core/format.h"
#include "logger/logger.h"

namespace corvane::ssh {

using logger::LogErrorf;
using logger::LogInfof;
using logger::LogWarnf;

void FirstOutputWatch::mark(bool& flag) {
  {
    const std::lock_guard lock(mu_);
    // A flag stays set once it is set, and repeat calls return without notifying.
    if (flag) return;
    flag = true;
  }
  changed_.notify_all();
}

FirstOutputWatch::Outcome FirstOutputWatch::waitFor(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The predicate form returns at once when a flag was set before the wait began, and it ignores
  // spurious wakeups.
  changed_.wait_for(lock, limit, [this] { return output_ || exited_; });
  // Output is checked first, so a process that wrote and then exited counts as Output.
  if (output_) return Outcome::Output;
  return exited_ ? Outcome::Exited : Outcome::Silent;
}

FirstOutputWatch::Outcome FirstOutputWatch::Watch(const SilenceTimes& times, const std::function<void()>& stimulus,
                                                  std::string_view sessionID) {
  if (const Outcome first = waitFor(times.beforeStimulus); first != Outcome::Silent) return first;
  LogWarnf("PTY session {}: no output after {}, sending CRLF stimulus", sessionID, Dur(times.beforeStimulus));
  stimulus();
  switch (waitFor(times.afterStimulus)) {
    case Outcome::Output:
      LogInfof("PTY session {}: output started after CRLF stimulus", sessionID);
      return Outcome::Output;
    case Outcome::Exited:
      LogWarnf("PTY session {}: shell process exited before producing output", sessionID);
      return Outcome::Exited;
    case Outcome::Silent:
      break;
  }
  // Logs the total silence, 8000 ms with the default SilenceTimes.
  LogWarnf("PTY session {}: still no output after CRLF stimulus (+{}); ConPTY may be stuck", sessionID,
           Dur(times.beforeStimulus + times.afterStimulus));
  return Outcome::Silent;
}

int RecoverFromSilentConsole(std::string_view sessionID, const SilentConsoleRecovery& steps) {
  LogWarnf("PTY session {}: ConPTY produced no output, retrying PowerShell once", sessionID);
  const Result<ShellRun> retried = steps.retryConsole();
  // A retry that fails to start and a retry that stays silent both fall through to the pipe
  // fallback. Only a retry that produced output returns its own exit code.
  if (!retried) {
    LogWarnf("PTY session {}: failed to retry PowerShell after silent ConPTY: {}", sessionID, retried.error());
  } else if (!retried->silent) {
    return retried->exitCode;
  } else {
    LogWarnf("PTY session {}: PowerShell ConPTY retry also produced no output", sessionID);
  }
  const std::string_view notice = steps.fallbackIsPowerShell
                                      ? "[PowerShell ConPTY produced no output; switching to PowerShell pipe-REPL]"
                                      : "[PowerShell did not produce output; falling back to cmd.exe]";
  LogWarnf("PTY session {}: falling back to {} using pipe mode", sessionID, steps.fallbackExecutable);
  steps.tellClient("\r\n" + std::string(notice) + "\r\n");
  const Result<int> fallback = steps.runFallback();
  if (fallback) return *fallback;
  LogErrorf("PTY session {}: failed to start pipe fallback {}: {}", sessionID, steps.fallbackExecutable,
            fallback.error());
  steps.tellClient(
      fmt::format("Error starting pipe fallback ({}): {}\r\n", steps.fallbackExecutable, fallback.error()));
  // Returns exit code 1 when the fallback could not start, after the client has been told why.
  return 1;
}

}  // namespace corvane::ssh
