/*
 * Turns response bodies into log text. RedactSensitiveJSON walks parsed JSON and replaces the
 * values under keys that IsSensitiveLogField matches, and sortedKeys then orders the object
 * members. SanitizeJSONForLog applies both and serialises the result, and WithoutSecrets does the
 * same only when redaction changed something. LogPreview bounds the sanitised text to
 * kMaxLogPreview.
 */
#include "providers/log_preview.h"

#include <algorithm>
#include <array>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "netproxy/url.h"

namespace corvane::providers {

namespace {

// A key matches one of these exactly once trimmed and lowered; IsSensitiveLogField adds the two
// suffix rules.
constexpr std::array<std::string_view, 12> kSensitiveKeys = {
    "jwt",       "apikey",     "api_key",     "agentkey",     "password",      "agent_key",
    "jwt_token", "privatekey", "private_key", "signed_grant", "authorization", "jump_proxy_jwt"};

// Object members in key order, so that equal bodies always read the same in the log.
boost::json::value sortedKeys(const boost::json::value& value) {
  if (const auto* array = value.if_array()) {
    boost::json::array out;
    out.reserve(array->size());
    for (const auto& element : *array) out.push_back(sortedKeys(element));
    return out;
  }
  const auto* object = value.if_object();
  if (object == nullptr) return value;
  std::vector<const boost::json::key_value_pair*> members;
  members.reserve(object->size());
  for (const auto& member : *object) members.push_back(&member);
  // Keys compare as byte strings, so upper-case letters sort before lower-case ones.
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  boost::json::object out;
  out.reserve(members.size());
  for (const auto* member : members) out.emplace(member->key(), sortedKeys(member->value()));
  return out;
}

}  // namespace

// For example, " JWT " trims and lowers to "jwt", a listed key; "db_password" matches by its
// suffix; "jwtish" matches neither.
bool IsSensitiveLogField(std::string_view key) {
  const std::string k = netproxy::LowerASCII(netproxy::TrimSpace(key));
  if (std::find(kSensitiveKeys.begin(), kSensitiveKeys.end(), k) != kSensitiveKeys.end()) return true;
  return k.ends_with("_password") || k.ends_with("_jwt");
}

boost::json::value RedactSensitiveJSON(const boost::json::value& value) {
  if (const auto* object = value.if_object()) {
    boost::json::object out;
    out.reserve(object->size());
    for (const auto& member : *object) {
      // The whole value is replaced whatever its type: an object under "authorization" becomes the
      // string, and nothing inside it is visited.
      if (IsSensitiveLogField(member.key())) {
        out[member.key()] = "<redacted>";
      } else {
        out[member.key()] = RedactSensitiveJSON(member.value());
      }
    }
    return out;
  }
  if (const auto* array = value.if_array()) {
    boost::json::array out;
    out.reserve(array->size());
    for (const auto& element : *array) out.push_back(RedactSensitiveJSON(element));
    return out;
  }
  return value;
}

std::string SanitizeJSONForLog(std::string_view body) {
  // An empty body returns at once, without parsing.
  if (body.empty()) return "";
  boost::system::error_code ec;
  const boost::json::value decoded = boost::json::parse(body, ec);
  // Text that does not parse as JSON is logged as received, with no redaction.
  if (ec) return std::string(body);
  // Boost.JSON escapes only what JSON requires, so "<", ">" and "&" stay readable.
  return boost::json::serialize(sortedKeys(RedactSensitiveJSON(decoded)));
}

std::string WithoutSecrets(std::string_view body) {
  boost::system::error_code ec;
  const boost::json::value decoded = boost::json::parse(body, ec);
  if (ec) return std::string(body);
  boost::json::value redacted = RedactSensitiveJSON(decoded);
  // When nothing was redacted, the original bytes come back with their own key order and spacing.
  if (redacted == decoded) return std::string(body);
  return boost::json::serialize(sortedKeys(redacted));
}

std::string LogPreview(std::string_view body) {
  std::string preview = SanitizeJSONForLog(body);
  if (preview.size() > kMaxLogPreview) {
    // The cut is by bytes: a 600-byte preview keeps 500 bytes and gains the 15-byte marker, 515 in
    // all.
    preview.resize(kMaxLogPreview);
    preview += "... (truncated)";
  }
  return preview;
}

}  // namespace corvane::providers
