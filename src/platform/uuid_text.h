#pragma once
// The UUID text form this system accepts from the host: 36 lower-case hexadecimal
// digits in groups of 8, 4, 4, 4 and 12.

#include <re2/re2.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform {

inline constexpr std::string_view kUUIDPattern =
    "^([a-fA-F0-9]{8})-([a-fA-F0-9]{4})-([a-fA-F0-9]{4})-([a-fA-F0-9]{4})-([a-fA-F0-9]{12})$";

// kUUIDPattern, compiled.
std::unique_ptr<const re2::RE2> NewUUIDPattern();

// Trims white space and lower-cases text; refuses an empty result, the all-F UUID and
// anything uuidPattern does not match. The all-zero UUID passes: refusing it is the
// firmware table's own rule.
std::optional<std::string> NormalizeUUID(const re2::RE2& uuidPattern, std::string_view text);

// ASCII white space trimmed from both ends.
std::string_view TrimSpace(std::string_view text);
// ASCII letters lower-cased.
std::string ToLower(std::string_view text);

}  // namespace corvane::platform
