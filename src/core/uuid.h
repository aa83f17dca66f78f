#pragma once
// UUIDs in the 36-character lower-case text form: random (version 4) and name-based
// (version 5, SHA-1).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

using UUIDBytes = std::array<uint8_t, 16>;

// 6ba7b811-9dad-11d1-80b4-00c04fd430c8
extern const UUIDBytes kNamespaceURL;

std::string FormatUUID(const UUIDBytes& bytes);
// A random version-4 UUID from the cryptographic random source.
std::string NewUUIDv4();
// The name-based version-5 UUID of name in namespace ns.
std::string NewUUIDv5(const UUIDBytes& ns, std::string_view name);

}  // namespace corvane
