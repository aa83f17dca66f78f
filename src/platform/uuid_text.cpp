/*
 * Text helpers shared by every UUID source: trimming, ASCII lower-casing, and the normalisation
 * that decides whether host text counts as a UUID.
 */
#include "platform/uuid_text.h"

#include <algorithm>

namespace corvane::platform {

namespace {
constexpr std::string_view kSpace = " \t\n\v\f\r";
constexpr std::string_view kAllF = "ffffffff-ffff-ffff-ffff-ffffffffffff";
}  // namespace

std::unique_ptr<const re2::RE2> NewUUIDPattern() {
  return std::make_unique<const re2::RE2>(re2::StringPiece(kUUIDPattern.data(), kUUIDPattern.size()));
}

std::string_view TrimSpace(std::string_view text) {
  const auto first = text.find_first_not_of(kSpace);
  // Empty or all-blank input gives an empty view.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

std::optional<std::string> NormalizeUUID(const re2::RE2& uuidPattern, std::string_view text) {
  std::string uuid = ToLower(TrimSpace(text));
  // The comparison comes after lower-casing, so an upper-case all-F UUID is refused as well.
  if (uuid.empty() || uuid == kAllF) return std::nullopt;
  // The pattern is anchored with ^ and $, so a partial match must still span the whole string.
  if (!re2::RE2::PartialMatch(uuid, uuidPattern)) return std::nullopt;
  return uuid;
}

}  // namespace corvane::platform
