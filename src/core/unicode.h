#pragma once
// UTF-8 characters one at a time, and the Unicode classes our input checks need.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane {

// Decodes the UTF-8 character at text[pos] and advances pos; invalid bytes decode to
// U+FFFD one byte at a time.
char32_t NextRune(std::string_view text, std::size_t& pos);

std::string EncodeRune(char32_t rune);

// A letter or a decimal digit of any script (not only ASCII).
bool IsUnicodeLetterOrDigit(char32_t rune);

}  // namespace corvane
