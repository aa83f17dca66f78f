#pragma once
// Running a helper program of the system (PowerShell, wmic) and capturing what it
// writes. Blocking: the identity sources run once, on the starting task.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace corvane::platform {

struct ProcessOutput {
  std::string standardOutput;
  std::string standardError;
  // The program ran; when false, error is the start failure.
  bool started = false;
  // Empty when the program ran and exited with 0; otherwise why not ("exit status 1",
  // a start failure, or the time limit).
  Error error;
};

// The program's full path under the system directory (System32), so that neither the
// current directory nor PATH can substitute another program of the same name.
Result<std::wstring> SystemProgram(std::wstring_view relative);

// Runs program with args, standard input from NUL, standard output and standard error
// captured separately. With a bound, the process is killed when the bound passes.
// started, when given, is told the new process's id before the wait begins. A start
// failure is "<startContext>: <cause>".
ProcessOutput RunProcess(const std::wstring& program, const std::vector<std::string>& args,
                         std::optional<std::chrono::milliseconds> bound, std::string_view startContext,
                         const std::function<void(uint32_t processID)>& started = {});

}  // namespace corvane::platform
