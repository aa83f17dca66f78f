#pragma once
// The BIOS UUID from the raw SMBIOS table the firmware-table interface of Windows hands
// out.

#include <re2/re2.h>

#include <string>

#include "core/error.h"

namespace corvane::platform {

Result<std::string> FirmwareTableUUID(const re2::RE2& uuidPattern);

}  // namespace corvane::platform
