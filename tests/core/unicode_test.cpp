/*
 * Tests the UTF-8 helpers. NextRune decodes one rune at pos and advances pos, replacing each
 * invalid byte with U+FFFD, and EncodeRune is its inverse. IsUnicodeLetterOrDigit and SimpleLower
 * classify and lowercase runes by Unicode rather than ASCII, and LowerUnicode lowers a whole
 * string.
 */
#include "core/unicode.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Unicode, NextRuneDecodesAndReplacesInvalidBytesOneAtATime) {
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xff\xc3";
  std::u32string runes;
  // NextRune must advance pos on every call, invalid bytes included, or this loop would never end.
  for (std::size_t pos = 0; pos < text.size();) runes += NextRune(text, pos);
  // The two trailing invalid bytes each yield their own U+FFFD.
  EXPECT_EQ(runes, std::u32string(U"a\u00e9\u20ac\U0001F600\uFFFD\uFFFD"));
}

TEST(Unicode, OverlongAndSurrogateEncodingsAreInvalid) {
  for (const std::string text : {"\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80"}) {
    std::size_t pos = 0;
    EXPECT_EQ(NextRune(text, pos), U'\uFFFD') << text;
    // Only the first byte is consumed, so the bytes after it are decoded on their own by later
    // calls.
    EXPECT_EQ(pos, 1u);
  }
}

TEST(Unicode, EncodeRuneRoundTrips) {
  for (const char32_t rune : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600'}) {
    const std::string text = EncodeRune(rune);
    std::size_t pos = 0;
    EXPECT_EQ(NextRune(text, pos), rune);
    // The four runes take one to four bytes, and pos must land exactly on the end of what
    // EncodeRune wrote.
    EXPECT_EQ(pos, text.size());
  }
}

TEST(Unicode, LettersAndDigitsOfEveryScript) {
  struct Case {
    char32_t rune;
    bool want;
  };
  const Case cases[] = {
      {U'a', true},
      {U'Z', true},
      {U'7', true},
      {U'\u00e9', true} /* é */,
      {U'\u0416', true} /* Ж */,
      {U'\u4e2d', true} /* 中 */,
      {U'\u0663', true} /* Arabic-Indic 3 */,
      {U'-', false},
      {U'_', false},
      {U'.', false},
      {U' ', false},
      {U'\u00a0', false} /* no-break space */,
      {U'\U0001F600', false} /* emoji */,
      {U'\uFFFD', false},
  };
  // Digits of other scripts count; punctuation, spaces, emoji and U+FFFD do not. On failure the
  // rune is printed as a number.
  for (const auto& c : cases) EXPECT_EQ(IsUnicodeLetterOrDigit(c.rune), c.want) << static_cast<uint32_t>(c.rune);
}

TEST(Unicode, SimpleLowerFollowsUnicodeNotASCII) {
  struct Case {
    char32_t rune;
    char32_t want;
  };
  const Case cases[] = {
      {U'A', U'a'},
      {U'z', U'z'},
      {U'1', U'1'},
      {U'\u00c9', U'\u00e9'} /* É */,
      {U'\u00e9', U'\u00e9'},
      {U'\u00d7', U'\u00d7'} /* × has none */,
      {U'\u0100', U'\u0101'} /* Ā, a pair of the Latin Extended-A runs */,
      {U'\u0101', U'\u0101'},
      {U'\u0130', U'i'} /* İ: its simple form, not i and a combining dot */,
      {U'\u0391', U'\u03b1'} /* Α */,
      {U'\u0416', U'\u0436'} /* Ж */,
      {U'\u0400', U'\u0450'} /* Ѐ */,
      {U'\u10a0', U'\u2d00'} /* Georgian */,
      {U'\u212a', U'k'} /* Kelvin sign */,
      {U'\uff21', U'\uff41'} /* fullwidth A */,
      {U'\U00010400', U'\U00010428'} /* Deseret */,
      {U'\u4e2d', U'\u4e2d'},
      {U'\U0010FFFF', U'\U0010FFFF'},
  };
  // Both sides are cast to uint32_t so that a failure prints code points rather than raw char32_t
  // values.
  for (const auto& c : cases) EXPECT_EQ(static_cast<uint32_t>(SimpleLower(c.rune)), static_cast<uint32_t>(c.want));
}

TEST(Unicode, LowerUnicodeMapsEveryCharacter) {
  EXPECT_EQ(LowerUnicode("\u00c9z \u00c9COLE \u0416\u0443\u041a"), "\u00e9z \u00e9cole \u0436\u0443\u043a");
  EXPECT_EQ(LowerUnicode(""), "");
  // The invalid byte comes out as the three UTF-8 bytes that encode U+FFFD.
  EXPECT_EQ(LowerUnicode("A\xff"), "a\xef\xbf\xbd");  // an invalid byte becomes U+FFFD
}

}  // namespace
}  // namespace corvane
