#pragma once
// Text without given characters at either end: header values, list members, settings.

#include <string_view>

namespace corvane {

// The white space of C's isspace in the "C" locale.
inline constexpr std::string_view kAsciiSpace = " \t\n\r\v\f";
// The optional white space around HTTP header values and list members.
inline constexpr std::string_view kHttpBlanks = " \t";

// text without any of the characters of `trimmed` at its start and end.
constexpr std::string_view Trim(std::string_view text, std::string_view trimmed = kAsciiSpace) {
  const size_t first = text.find_first_not_of(trimmed);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(trimmed) - first + 1);
}

}  // namespace corvane
