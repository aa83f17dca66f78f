#include "core/unicode.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Unicode, NextRuneDecodesAndReplacesInvalidBytesOneAtATime) {
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xff\xc3";
  std::u32string runes;
  for (std::size_t pos = 0; pos < text.size();) runes += NextRune(text, pos);
  EXPECT_EQ(runes, std::u32string(U"a\u00e9\u20ac\U0001F600\uFFFD\uFFFD"));
}

TEST(Unicode, OverlongAndSurrogateEncodingsAreInvalid) {
  for (const std::string text : {"\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80"}) {
    std::size_t pos = 0;
    EXPECT_EQ(NextRune(text, pos), U'\uFFFD') << text;
    EXPECT_EQ(pos, 1u);
  }
}

TEST(Unicode, EncodeRuneRoundTrips) {
  for (const char32_t rune : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600'}) {
    const std::string text = EncodeRune(rune);
    std::size_t pos = 0;
    EXPECT_EQ(NextRune(text, pos), rune);
    EXPECT_EQ(pos, text.size());
  }
}

TEST(Unicode, LettersAndDigitsOfEveryScript) {
  struct Case {
    char32_t rune;
    bool want;
  };
  const Case cases[] = {
      {U'a', true},       {U'Z', true},      {U'7', true},        {U'\u00e9', true} /* é */,
      {U'\u0416', true} /* Ж */, {U'\u4e2d', true} /* 中 */, {U'\u0663', true} /* Arabic-Indic 3 */,
      {U'-', false},      {U'_', false},     {U'.', false},       {U' ', false},
      {U'\u00a0', false} /* no-break space */, {U'\U0001F600', false} /* emoji */, {U'\uFFFD', false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUnicodeLetterOrDigit(c.rune), c.want) << static_cast<uint32_t>(c.rune);
}

}  // namespace
}  // namespace corvane
