/*
 * Tests EncodeBase64 and DecodeBase64 on the standard alphabet with '=' padding: known encodings,
 * a round trip over every byte value, line breaks skipped while decoding, and the exact error text
 * for malformed input, which gives the input byte offset where decoding fails.
 */
#include "fileserver/base64.h"

#include <gtest/gtest.h>

namespace corvane::fileserver {
namespace {

TEST(Base64Test, EncodesWithPadding) {
  EXPECT_EQ(EncodeBase64(""), "");
  EXPECT_EQ(EncodeBase64("f"), "Zg==");
  EXPECT_EQ(EncodeBase64("fo"), "Zm8=");
  EXPECT_EQ(EncodeBase64("foo"), "Zm9v");
  EXPECT_EQ(EncodeBase64("foobar"), "Zm9vYmFy");
  // The string is built with an explicit length, so the trailing NUL is kept; bytes above 0x7f are
  // included too.
  EXPECT_EQ(EncodeBase64(std::string("\xff\xfe\x00", 3)), "//4A");
}

TEST(Base64Test, RoundTripsEveryByte) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  for (std::size_t len = 0; len < 8; ++len) {
    // Lengths 250 up to 256 (substr stops at the end of the 256 bytes) cover every remainder mod
    // 3, so each padding form is round-tripped.
    const std::string part = bytes.substr(0, 250 + len);
    auto decoded = DecodeBase64(EncodeBase64(part));
    ASSERT_TRUE(decoded) << decoded.error().Text();
    EXPECT_EQ(*decoded, part);
  }
}

TEST(Base64Test, SkipsLineBreaks) {
  auto decoded = DecodeBase64("Zm9v\r\nYmFy\n");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, "foobar");
}

TEST(Base64Test, RefusesMalformedText) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"Zg", "illegal base64 data at input byte 0"},         // missing padding
      {"Zm9vY", "illegal base64 data at input byte 4"},      // cut-off quantum
      {"Zm9@", "illegal base64 data at input byte 3"},       // outside the alphabet
      {"Z===", "illegal base64 data at input byte 1"},       // too much padding
      {"Zg==Zm9v", "illegal base64 data at input byte 4"},   // data after padding
      {"Zm9v YmFy", "illegal base64 data at input byte 4"},  // a space is not skipped
      {"Zm-v", "illegal base64 data at input byte 2"},       // URL alphabet
      {"Z=g=", "illegal base64 data at input byte 1"},
  };
  for (const auto& c : cases) {
    auto decoded = DecodeBase64(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().Text(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace corvane::fileserver
