#pragma once
// The PowerShell runner: one script, a time limit, and a job object that ends every
// script still running when this process ends.

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace corvane::platform {

inline constexpr std::chrono::seconds kPowerShellTimeLimit{120};

struct PowerShellOutput {
  // Standard output, whatever the outcome.
  std::string output;
  // "powershell start: <cause>"; when the script failed, the failure, followed by
  // ": <standard error>" when the script wrote any.
  Error error;
};

// Runs script with "powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass
// -Command <script>", killed after kPowerShellTimeLimit.
PowerShellOutput RunPowerShell(std::string_view script);

}  // namespace corvane::platform
