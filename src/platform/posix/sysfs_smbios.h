#pragma once
// Linux exposes the SMBIOS table and its entry point as two files
// (/sys/firmware/dmi/tables/DMI and smbios_entry_point). This joins them into the
// firmware-table layout UUIDFromRawSMBIOS reads, so one table walk serves every host.

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"

namespace corvane::platform {

// An 8-byte header (calling method 0, the SMBIOS version from the entry point, DMI
// revision 0, the table's length) followed by the table. The version sits at bytes 6
// and 7 of a "_SM_" (2.x) entry point and at bytes 7 and 8 of a "_SM3_" (3.x) one.
Result<std::vector<uint8_t>> RawSMBIOSFromSysfs(std::span<const uint8_t> entryPoint, std::span<const uint8_t> table);

}  // namespace corvane::platform
