/*
 * Validates a session ID and an agent UUID before they are sent. Each must be non-empty, within a
 * byte limit, and made only of Unicode letters or digits plus a hyphen, with underscore also
 * allowed in session IDs.
 */
#include "appliance/client.h"
#include "core/unicode.h"

namespace corvane::appliance {

namespace {

// True when every character is a letter, a digit (of any script) or one of extra.
bool onlyLettersDigitsAnd(std::string_view text, std::u32string_view extra) {
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t rune = NextRune(text, pos);
    if (!IsUnicodeLetterOrDigit(rune) && extra.find(rune) == std::u32string_view::npos) return false;
  }
  return true;
}

}  // namespace

Error CheckSessionID(std::string_view sessionID) {
  if (sessionID.empty()) return Error::New("session ID is required");
  // The limit counts bytes, not characters: 64 two-byte letters make 128 bytes and pass, while 65
  // make 130 and fail.
  if (sessionID.size() > 128) return Error::New("session ID too long (max 128 characters)");
  if (!onlyLettersDigitsAnd(sessionID, U"-_")) return Error::New("session ID contains invalid characters");
  return {};
}

Error CheckAgentUUID(std::string_view agentUUID) {
  if (agentUUID.empty()) return Error::New("agent UUID is required");
  if (agentUUID.size() > 64) return Error::New("agent UUID too long (max 64 characters)");
  if (!onlyLettersDigitsAnd(agentUUID, U"-")) return Error::New("agent UUID contains invalid characters");
  return {};
}

}  // namespace corvane::appliance
