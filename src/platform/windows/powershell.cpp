#include "platform/windows/powershell.h"

#include <windows.h>

#include <fmt/format.h>

#include "platform/uuid_text.h"
#include "platform/windows/owned_handle.h"
#include "platform/windows/process.h"

namespace corvane::platform {

namespace {

// The job every script runs in, created on first use. Its one handle stays open for the
// life of this process; when the process ends the handle closes and the system ends
// whatever still runs in the job. A job that could not be created is null and scripts
// then run outside any job.
HANDLE scriptJob() {
  static const HANDLE job = [] {
    HANDLE created = ::CreateJobObjectW(nullptr, nullptr);
    if (created == nullptr) return created;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
      ::CloseHandle(created);
      return HANDLE{nullptr};
    }
    return created;
  }();
  return job;
}

// Failures are ignored: the script still runs, only without the clean-up at exit.
void joinScriptJob(uint32_t processID) {
  HANDLE job = scriptJob();
  if (job == nullptr) return;
  OwnedHandle process(::OpenProcess(PROCESS_TERMINATE | PROCESS_SET_QUOTA, FALSE, processID));
  if (!process) return;
  ::AssignProcessToJobObject(job, process.Get());
}

}  // namespace

PowerShellOutput RunPowerShell(std::string_view script) {
  constexpr std::string_view kStartContext = "powershell start";
  auto program = SystemProgram(L"WindowsPowerShell\\v1.0\\powershell.exe");
  if (!program) return {{}, Wrapf(program.error(), "{}", kStartContext)};
  const std::vector<std::string> args{"-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                      "Bypass",     "-Command",        std::string(script)};
  auto run = RunProcess(*program, args, kPowerShellTimeLimit, kStartContext, joinScriptJob);
  PowerShellOutput out{std::move(run.standardOutput), std::move(run.error)};
  if (!out.error || !run.started) return out;
  const auto detail = TrimSpace(run.standardError);
  if (!detail.empty()) out.error = Error::WithCause(fmt::format("{}: {}", out.error.Text(), detail), out.error);
  return out;
}

}  // namespace corvane::platform
