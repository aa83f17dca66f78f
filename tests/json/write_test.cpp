/*
 * Checks the JSON writer. AppendQuoted must produce the expected escaped text for each table case,
 * and that text must parse back as a JSON string. Serialize must keep object insertion order,
 * print compactly and refuse non-finite doubles with an error. PutOmitEmpty must drop null, false,
 * zero, empty strings, empty arrays and empty objects, and keep every other value in insertion
 * order.
 */
#include "json/write.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <limits>

namespace corvane::json {
namespace {

struct QuoteCase {
  const char* name;
  std::string in;
  std::string want;
};

class JsonQuote : public ::testing::TestWithParam<QuoteCase> {};

// Each case is checked two ways: byte for byte against want, and by parsing the output with
// Boost.JSON, so the expected text must also be valid JSON.
TEST_P(JsonQuote, EscapesLikeGo) {
  std::string out;
  AppendQuoted(out, GetParam().in);
  EXPECT_EQ(out, GetParam().want);
  boost::system::error_code ec;
  auto parsed = boost::json::parse(out, ec);
  ASSERT_FALSE(ec) << "not valid JSON: " << out;
  EXPECT_TRUE(parsed.is_string());
}

INSTANTIATE_TEST_SUITE_P(
    Json, JsonQuote,
    ::testing::Values(QuoteCase{"plain", "abc", R"("abc")"}, QuoteCase{"empty", "", R"("")"},
                      QuoteCase{"quote_backslash", "a\"b\\c", R"("a\"b\\c")"},
                      QuoteCase{"short_escapes", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
                      QuoteCase{"other_controls", std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
                      QuoteCase{"html_kept", "<a>&", R"("<a>&")"},
                      QuoteCase{"utf8_kept", "h\xc3\xa9 \xe2\x82\xac", "\"h\xc3\xa9 \xe2\x82\xac\""},
                      QuoteCase{"four_byte", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
                      QuoteCase{"line_separators", "\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
                      QuoteCase{"invalid_byte",
                                "a\xff"
                                "b",
                                R"("a\ufffdb")"},
                      QuoteCase{"truncated_sequence", "\xe2\x82", R"("\ufffd\ufffd")"},
                      QuoteCase{"overlong", "\xc0\xaf", R"("\ufffd\ufffd")"},
                      QuoteCase{"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
                      QuoteCase{"above_max", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"}),
    [](const auto& info) { return info.param.name; });

TEST(JsonSerialize, KeepsInsertionOrderAndIsCompact) {
  boost::json::object o;
  o["zeta"] = 1;
  o["alpha"] = "x";
  o["list"] = boost::json::array{true, nullptr, -3, 2.5};
  o["nested"] = boost::json::object{{"k", "v"}};
  auto text = Serialize(o);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"zeta":1,"alpha":"x","list":[true,null,-3,2.5],"nested":{"k":"v"}})");
}

TEST(JsonSerialize, LargeUnsignedAndExponents) {
  // The largest uint64_t must print exactly, 1e21 uses exponent form with a sign, and 0.0 prints
  // as 0 with no fraction.
  auto text = Serialize(boost::json::array{std::numeric_limits<uint64_t>::max(), 1e21, 0.0});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "[18446744073709551615,1e+21,0]");
}

TEST(JsonSerialize, RefusesNonFiniteNumbers) {
  boost::json::object o;
  o["bad"] = std::numeric_limits<double>::infinity();
  auto text = Serialize(o);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().Text(), "json: unsupported value: inf");
}

TEST(JsonPutOmitEmpty, LeavesOutEmptyValues) {
  boost::json::object o;
  PutOmitEmpty(o, "null", nullptr);
  PutOmitEmpty(o, "false", false);
  PutOmitEmpty(o, "zero", 0);
  PutOmitEmpty(o, "zero_double", 0.0);
  PutOmitEmpty(o, "empty_string", "");
  PutOmitEmpty(o, "empty_array", boost::json::array{});
  PutOmitEmpty(o, "empty_object", boost::json::object{});
  EXPECT_TRUE(o.empty()) << o.size() << " keys kept";

  PutOmitEmpty(o, "b", "text");
  PutOmitEmpty(o, "a", true);
  PutOmitEmpty(o, "c", -1);
  // An array holding only a zero is not empty, so it is kept.
  PutOmitEmpty(o, "d", boost::json::array{0});
  auto text = Serialize(o);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"b":"text","a":true,"c":-1,"d":[0]})");
}

}  // namespace
}  // namespace corvane::json
