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

// Unicode's simple lower-case mapping of one character ('É' gives 'é'; a character
// without a lower-case form gives itself). The same on every platform and locale.
char32_t SimpleLower(char32_t rune);
// Every character of text through SimpleLower; invalid bytes become U+FFFD.
std::string LowerUnicode(std::string_view text);

}  // namespace corvane
