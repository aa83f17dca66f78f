#pragma once
// Building SFTP wire bytes by hand in tests.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvane::ssh::sftp::test {

inline std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
inline std::string be64(uint64_t v) { return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v)); }
// An SSH string: its 32-bit length, then its bytes.
inline std::string str(std::string_view s) { return be32(static_cast<uint32_t>(s.size())) + std::string(s); }
inline std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace corvane::ssh::sftp::test
