#pragma once
// What the management API client writes to its log of a response body: secrets replaced,
// the rest compact and bounded.

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace corvane::providers {

// The longest preview logged; a longer one is cut and marked "... (truncated)".
inline constexpr std::size_t kMaxLogPreview = 500;

// Whether the value under key is a secret: agent keys, passwords, tokens and keys
// ("jwt", "api_key", "private_key", "authorization", ... and any key ending in
// "_password" or "_jwt"), whatever the letter case or surrounding white space.
bool IsSensitiveLogField(std::string_view key);

// value with the value of every sensitive key, at any depth, replaced by the string
// "<redacted>".
boost::json::value RedactSensitiveJSON(const boost::json::value& value);

// A JSON body re-encoded after redaction, compactly with object keys in sorted order;
// a body that is not JSON is given unchanged, an empty one as "".
std::string SanitizeJSONForLog(std::string_view body);

// body as received, unless it is JSON holding a sensitive key: then its sanitised form.
// For error texts, which callers log.
std::string WithoutSecrets(std::string_view body);

// The sanitised body cut to kMaxLogPreview bytes.
std::string LogPreview(std::string_view body);

}  // namespace corvane::providers
