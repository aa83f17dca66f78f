#pragma once
// A shell in a pseudo-console that never writes anything leaves its user before a blank
// screen. Such a console is nudged with CR LF when it has been silent a while, called
// stuck when it stays silent, started once more, and then replaced by a shell over
// pipes. The watch and the order of the attempts are kept apart from the processes, so
// that they are the same for every process kind.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"

namespace corvane::ssh {

struct SilenceTimes {
  std::chrono::milliseconds beforeStimulus{5000};  // silence before CR LF is sent
  std::chrono::milliseconds afterStimulus{3000};   // further silence before the console is stuck
};

// Whether a console has written its first byte, or its process has ended; told by the
// threads that see those, waited for by the watchdog's.
class FirstOutputWatch {
 public:
  enum class Outcome { Output, Exited, Silent };

  void OutputArrived() { mark(output_); }
  void ProcessExited() { mark(exited_); }

  // Waits for the first output; after times.beforeStimulus of silence calls stimulus
  // (which writes CR LF to the console) and waits times.afterStimulus more. Silent when
  // the process is still running and has written nothing by then; the caller ends it.
  Outcome Watch(const SilenceTimes& times, const std::function<void()>& stimulus, std::string_view sessionID);

 private:
  void mark(bool& flag);
  // Waits up to limit for output or the end of the process; what came first, or Silent.
  Outcome waitFor(std::chrono::milliseconds limit);

  std::mutex mu_;
  std::condition_variable changed_;
  bool output_ = false;
  bool exited_ = false;
};

// How one attempt at running a shell ended: the process's exit code, or silence (the
// attempt's process was ended for it). Kept apart so that any exit code, even a
// negative one, reaches the client as it is.
struct ShellRun {
  int exitCode = 0;
  bool silent = false;
};

// The steps of the recovery from a silent pseudo-console, given by the system's
// console code.
struct SilentConsoleRecovery {
  // Starts the same shell in a new pseudo-console and runs it, watched; the start's error.
  std::function<Result<ShellRun>()> retryConsole;
  // The executable of the shell over pipes, and whether it is PowerShell's (else the
  // command interpreter's).
  std::string fallbackExecutable;
  bool fallbackIsPowerShell = true;
  // Starts the fallback over pipes and runs it; the start's error.
  std::function<Result<int>()> runFallback;
  // Writes text to the client's terminal.
  std::function<void(std::string_view)> tellClient;
};

// After a first attempt ended silent: retries the pseudo-console once, then falls back
// to pipes, telling the client. The exit code the client is given.
int RecoverFromSilentConsole(std::string_view sessionID, const SilentConsoleRecovery& steps);

}  // namespace corvane::ssh
