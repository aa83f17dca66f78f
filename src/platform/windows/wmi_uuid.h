#pragma once
// The BIOS UUID as Windows Management Instrumentation reports it
// (Win32_ComputerSystemProduct), queried through COM.

#include <re2/re2.h>

#include <string>

#include "core/error.h"

namespace corvane::platform {

Result<std::string> WMIUUID(const re2::RE2& uuidPattern);

}  // namespace corvane::platform
