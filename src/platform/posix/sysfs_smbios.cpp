/*
 * Builds the firmware-table layout from the sysfs entry point and table: the anchor decides where
 * the version bytes lie, and the table is appended after a header built here.
 */
#include "platform/posix/sysfs_smbios.h"

#include <algorithm>
#include <boost/endian/conversion.hpp>
#include <limits>
#include <string_view>

namespace corvane::platform {

namespace {

bool hasAnchor(std::span<const uint8_t> entryPoint, std::string_view anchor) {
  return entryPoint.size() >= anchor.size() &&
         std::equal(anchor.begin(), anchor.end(), entryPoint.begin(),
                    [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; });
}

}  // namespace

Result<std::vector<uint8_t>> RawSMBIOSFromSysfs(std::span<const uint8_t> entryPoint, std::span<const uint8_t> table) {
  size_t majorAt = 0;
  if (hasAnchor(entryPoint, "_SM3_")) {
    majorAt = 7;
  } else if (hasAnchor(entryPoint, "_SM_")) {
    majorAt = 6;
  } else {
    return Error::New("unrecognised SMBIOS entry point");
  }
  // Both version bytes must be present, at majorAt and majorAt + 1.
  if (entryPoint.size() < majorAt + 2) return Errorf("SMBIOS entry point too short: {}", entryPoint.size());
  // The header's length field is only 32 bits wide.
  if (table.size() > std::numeric_limits<uint32_t>::max()) return Errorf("SMBIOS table too large: {}", table.size());

  std::vector<uint8_t> raw{0, entryPoint[majorAt], entryPoint[majorAt + 1], 0, 0, 0, 0, 0};
  // For example, a 3000-byte table stores B8 0B 00 00 in bytes 4 to 7.
  boost::endian::store_little_u32(raw.data() + 4, static_cast<uint32_t>(table.size()));
  raw.insert(raw.end(), table.begin(), table.end());
  return raw;
}

}  // namespace corvane::platform
