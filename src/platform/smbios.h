#pragma once
// The system UUID of an SMBIOS table: a pure walk over bytes, shared by every way the
// host hands out its firmware table.

#include <re2/re2.h>

#include <cstdint>
#include <span>
#include <string>

#include "core/error.h"

namespace corvane::platform {

// raw is the firmware-table layout: an 8-byte header (calling method, SMBIOS major
// version, SMBIOS minor version, DMI revision, table length as 32-bit little-endian)
// followed by the table. Returns the type-1 structure's UUID in the text form; from
// SMBIOS 2.6 on its first three fields are stored little-endian and are put back in
// network order. All-zero and all-FF UUIDs mean "not set" and are refused.
Result<std::string> UUIDFromRawSMBIOS(std::span<const uint8_t> raw, const re2::RE2& uuidPattern);

}  // namespace corvane::platform
