/*
 * Finds the SMBIOS system UUID in a raw table. UUIDFromRawSMBIOS checks the header and length,
 * findSystemUUID walks the structures to the first usable type-1 entry, and formatSMBIOSUUID
 * refuses unset values and fixes the byte order before the text is normalised.
 */
#include "platform/smbios.h"

#include <algorithm>
#include <boost/endian/conversion.hpp>
#include <optional>

#include "core/format.h"
#include "core/uuid.h"
#include "platform/uuid_text.h"

namespace corvane::platform {

namespace {

constexpr size_t kHeaderSize = 8;
constexpr uint8_t kTypeSystemInformation = 1;
constexpr uint8_t kTypeEndOfTable = 127;
constexpr size_t kSystemInformationMinLength = 24;
constexpr size_t kUUIDOffset = 8;

// The 16 UUID bytes of the first type-1 structure long enough to hold one.
std::optional<UUIDBytes> findSystemUUID(std::span<const uint8_t> table) {
  size_t offset = 0;
  // Each structure starts with a 4-byte header whose first two bytes are type and length, so fewer
  // remaining bytes end the walk.
  while (table.size() - offset >= 4) {
    const uint8_t type = table[offset];
    const size_t length = table[offset + 1];
    // A length below the header size, a length running past the table's end, or the end-of-table
    // marker stops the walk with no result.
    if (length < 4 || offset + length > table.size() || type == kTypeEndOfTable) return std::nullopt;
    // The 16 UUID bytes sit at offsets 8 to 23, so 24 is the smallest length that holds them.
    if (type == kTypeSystemInformation && length >= kSystemInformationMinLength) {
      UUIDBytes uuid{};
      std::copy_n(table.begin() + static_cast<std::ptrdiff_t>(offset + kUUIDOffset), uuid.size(), uuid.begin());
      return uuid;
    }
    // The formatted area is followed by its string set, which ends with two zero bytes.
    size_t i = offset + length;
    while (i + 1 < table.size() && !(table[i] == 0 && table[i + 1] == 0)) ++i;
    // A string set with no double zero before the table's end stops the walk.
    if (i + 1 >= table.size()) return std::nullopt;
    offset = i + 2;
  }
  return std::nullopt;
}

std::optional<std::string> formatSMBIOSUUID(UUIDBytes uuid, uint8_t major, uint8_t minor) {
  const auto all = [&uuid](uint8_t v) {
    return std::all_of(uuid.begin(), uuid.end(), [v](uint8_t b) { return b == v; });
  };
  if (all(0x00) || all(0xFF)) return std::nullopt;
  // From 2.6 on, stored bytes 33 22 11 00 55 44 77 66 ... become 00112233-4455-6677-...
  if (major > 2 || (major == 2 && minor > 5)) {
    std::reverse(uuid.begin(), uuid.begin() + 4);
    std::swap(uuid[4], uuid[5]);
    std::swap(uuid[6], uuid[7]);
  }
  return FormatUUID(uuid);
}

}  // namespace

Result<std::string> UUIDFromRawSMBIOS(std::span<const uint8_t> raw, const re2::RE2& uuidPattern) {
  if (raw.size() < kHeaderSize) return Errorf("raw SMBIOS data too short: {}", raw.size());
  const uint8_t major = raw[1];
  const uint8_t minor = raw[2];
  const uint32_t length = boost::endian::load_little_u32(raw.data() + 4);
  if (length == 0) return Error::New("raw SMBIOS table length is zero");
  // raw.size() is at least 8 here, so the subtraction cannot wrap; any bytes past length are
  // ignored.
  if (length > raw.size() - kHeaderSize) {
    return Errorf("raw SMBIOS table length {} exceeds buffer size {}", length, raw.size());
  }
  const auto uuid = findSystemUUID(raw.subspan(kHeaderSize, length));
  if (!uuid) return Error::New("system UUID not found in SMBIOS");
  const auto text = formatSMBIOSUUID(*uuid, major, minor);
  if (!text) return Error::New("SMBIOS UUID invalid");
  auto normalized = NormalizeUUID(uuidPattern, *text);
  if (!normalized) return Errorf("SMBIOS UUID formatted to invalid UUID: {}", Quote(*text));
  return std::move(*normalized);
}

}  // namespace corvane::platform
