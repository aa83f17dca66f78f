#pragma once
// SMBIOS tables built byte by byte for the tests.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace corvane::platform::fixture {

using Bytes = std::vector<uint8_t>;

// The stored bytes of a Dell-style UUID: read as a 2.6+ table it is
// 4c4c4544-0042-3510-8052-b4c04f4e3332, read as an older one 44454c4c-4200-1035-8052-b4c04f4e3332.
inline constexpr std::array<uint8_t, 16> kStoredUUID = {0x44, 0x45, 0x4C, 0x4C, 0x42, 0x00, 0x10, 0x35,
                                                        0x80, 0x52, 0xB4, 0xC0, 0x4F, 0x4E, 0x33, 0x32};

// One structure: the 4-byte header (type, length, handle), the rest of the formatted
// area, then the string set (each string with its zero, then one more zero; two zeros
// when there are no strings).
inline Bytes Structure(uint8_t type, const Bytes& formatted, const std::vector<std::string>& strings = {}) {
  Bytes out{type, static_cast<uint8_t>(4 + formatted.size()), 0x00, 0x01};
  out.insert(out.end(), formatted.begin(), formatted.end());
  for (const auto& s : strings) {
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
  }
  if (strings.empty()) out.push_back(0);
  out.push_back(0);
  return out;
}

// A type-0 (BIOS information) structure with its vendor, version and date strings.
inline Bytes BiosInformation() {
  return Structure(0, {1, 2, 0x00, 0xE8, 3, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x0C, 0x02, 0x00, 0xFF, 0xFF},
                   {"Example Firmware Inc.", "1.2.3", "01/02/2024"});
}

// A type-1 (system information) structure of the 2.4+ length (27) holding uuid.
inline Bytes SystemInformation(const std::array<uint8_t, 16>& uuid) {
  Bytes formatted{1, 2, 3, 4};  // manufacturer, product, version, serial string numbers
  formatted.insert(formatted.end(), uuid.begin(), uuid.end());
  formatted.insert(formatted.end(), {0x06, 0, 0});  // wake-up type, SKU, family
  return Structure(1, formatted, {"Example", "Model X", "1.0", "SN123"});
}

inline Bytes EndOfTable() { return Structure(127, {}); }

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A table of type 0, type 1 with uuid, then the end-of-table marker.
inline Bytes Table(const std::array<uint8_t, 16>& uuid = kStoredUUID) {
  return Concat({BiosInformation(), SystemInformation(uuid), EndOfTable()});
}

// The firmware-table layout: header with version and length, then the table.
inline Bytes Raw(uint8_t major, uint8_t minor, const Bytes& table, uint32_t length) {
  Bytes out{0,
            major,
            minor,
            0,
            static_cast<uint8_t>(length),
            static_cast<uint8_t>(length >> 8),
            static_cast<uint8_t>(length >> 16),
            static_cast<uint8_t>(length >> 24)};
  out.insert(out.end(), table.begin(), table.end());
  return out;
}
inline Bytes Raw(uint8_t major, uint8_t minor, const Bytes& table) {
  return Raw(major, minor, table, static_cast<uint32_t>(table.size()));
}

}  // namespace corvane::platform::fixture
