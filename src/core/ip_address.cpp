/*
 * Parses IP literals in two stages. A strict shape check here rejects short IPv4 forms, leading
 * zeros and anything around the address. Boost.Asio's make_address then parses what passed, and a
 * v4-mapped IPv6 result is turned into its IPv4 address.
 */
#include "core/ip_address.h"

#include <algorithm>
#include <string>

namespace corvane {

namespace {

namespace ip = boost::asio::ip;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isDecimalPart(std::string_view part) {
  // Rejects empty parts, more than three digits and leading zeros such as "010"; a single "0" is
  // allowed.
  if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
  if (!std::all_of(part.begin(), part.end(), isDigit)) return false;
  int value = 0;
  for (const char c : part) value = value * 10 + (c - '0');
  return value <= 255;
}

bool isDottedQuad(std::string_view text) {
  int parts = 0;
  for (;;) {
    const size_t dot = text.find('.');
    if (!isDecimalPart(text.substr(0, dot))) return false;
    ++parts;
    // Exactly four parts are required, so "10.1" and "1.2.3.4.5" fail.
    if (dot == std::string_view::npos) return parts == 4;
    text.remove_prefix(dot + 1);
  }
}

// Hexadecimal groups and colons, the last part possibly a dotted quad; the system's parser
// judges the rest (how many groups, where "::" stands).
bool hasIPv6Shape(std::string_view text) {
  const size_t lastColon = text.rfind(':');
  // Text without a colon cannot be IPv6, which also rejects hostnames.
  if (lastColon == std::string_view::npos) return false;
  const std::string_view head = text.substr(0, lastColon);
  const std::string_view tail = text.substr(lastColon + 1);
  const bool headOk = std::all_of(head.begin(), head.end(), [](char c) { return isHexDigit(c) || c == ':'; });
  const bool tailOk =
      tail.find('.') == std::string_view::npos ? std::all_of(tail.begin(), tail.end(), isHexDigit) : isDottedQuad(tail);
  return headOk && tailOk;
}

}  // namespace

std::optional<ip::address> ParseIP(std::string_view text) {
  if (!isDottedQuad(text) && !hasIPv6Shape(text)) return std::nullopt;
  boost::system::error_code ec;
  const ip::address address = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  return address;
}

}  // namespace corvane
