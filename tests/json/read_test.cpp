/*
 * Tests the JSON readers. ParseObject must accept an object or null and refuse anything else. Each
 * typed Read function runs through an adapter that writes its output as text. RawMember must find
 * a top-level member's value exactly as it appears in the source. The table shows that an absent
 * or null member leaves the output unchanged, while a wrong type produces an error naming the key
 * and the expected type.
 */
#include "json/read.h"

#include <gtest/gtest.h>

#include <functional>

namespace corvane::json {
namespace {

boost::json::object Parse(std::string_view text) {
  auto parsed = ParseObject(text);
  EXPECT_TRUE(parsed.ok()) << parsed.error().Text();
  // On failure an empty object is returned, so the test continues after the recorded failure.
  return parsed.ok() ? *parsed : boost::json::object();
}

TEST(JsonParseObject, AcceptsObjectsAndNull) {
  EXPECT_EQ(Parse(R"({"a":1})").size(), 1u);
  // null parses to an empty object, not an error.
  EXPECT_TRUE(Parse("null").empty());
}

TEST(JsonParseObject, RefusesOtherValuesAndBadText) {
  auto array = ParseObject("[1]");
  ASSERT_FALSE(array.ok());
  EXPECT_EQ(array.error().Text(), "json: cannot unmarshal array into an object");
  auto broken = ParseObject(R"({"a":)");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Text().rfind("invalid JSON: ", 0), 0u) << broken.error().Text();
}

// One row per reader and input: the JSON object, what the reader should leave in its
// output (as text), or the error it should give.
struct ReadCase {
  const char* name;
  const char* json;
  std::function<Error(const boost::json::object&, std::string&)> read;  // writes what it read into text
  std::string want;
  std::string wantError;
};

// Each adapter seeds its output with a marker value: untouched, true, 7, x, or Unix second 1. The
// table can then tell whether a reader left the output alone for an absent or null member.
Error readString(const boost::json::object& o, std::string& text) {
  text = "untouched";
  return ReadString(o, "k", text);
}
Error readBool(const boost::json::object& o, std::string& text) {
  bool v = true;
  auto err = ReadBool(o, "k", v);
  text = v ? "true" : "false";
  return err;
}
Error readInt(const boost::json::object& o, std::string& text) {
  int64_t v = 7;
  auto err = ReadInt64(o, "k", v);
  text = std::to_string(v);
  return err;
}
Error readUint(const boost::json::object& o, std::string& text) {
  uint64_t v = 7;
  auto err = ReadUint64(o, "k", v);
  text = std::to_string(v);
  return err;
}
Error readDouble(const boost::json::object& o, std::string& text) {
  double v = 7;
  auto err = ReadDouble(o, "k", v);
  // fmt prints a double in its shortest form, so 3.0 prints as 3.
  text = fmt::format("{}", v);
  return err;
}
Error readArray(const boost::json::object& o, std::string& text) {
  std::vector<std::string> v{"x"};
  auto err = ReadStringArray(o, "k", v);
  text = fmt::format("{}", fmt::join(v, ","));
  return err;
}
Error readTime(const boost::json::object& o, std::string& text) {
  Time v = Time::FromUnix(1);
  auto err = ReadTime(o, "k", v);
  // The seed Time::FromUnix(1) formats as 1970-01-01T00:00:01Z, which the time_null row expects.
  text = FormatRFC3339Nano(v);
  return err;
}

class JsonRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(JsonRead, Reads) {
  const auto& c = GetParam();
  std::string got;
  auto err = c.read(Parse(c.json), got);
  if (!c.wantError.empty()) {
    // The read output is printed only to explain an error that did not occur.
    ASSERT_TRUE(err) << "no error, read " << got;
    EXPECT_EQ(err.Text(), c.wantError);
    return;
  }
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(got, c.want);
}

// The int64 reader refuses fractions and 18446744073709551615, which the uint64 reader accepts.
// 1e400 overflows a double and is reported as inf. array_bad_item leaves x in place, so one bad
// item leaves the whole vector unchanged.
INSTANTIATE_TEST_SUITE_P(
    Json, JsonRead,
    ::testing::Values(ReadCase{"string", R"({"k":"v"})", readString, "v", ""},
                      ReadCase{"string_absent", R"({})", readString, "untouched", ""},
                      ReadCase{"string_null", R"({"k":null})", readString, "untouched", ""},
                      ReadCase{"string_number", R"({"k":1})", readString, "",
                               R"(json: cannot unmarshal number into field "k" of type string)"},
                      ReadCase{"string_bool", R"({"k":true})", readString, "",
                               R"(json: cannot unmarshal bool into field "k" of type string)"},
                      ReadCase{"bool", R"({"k":false})", readBool, "false", ""},
                      ReadCase{"bool_null", R"({"k":null})", readBool, "true", ""},
                      ReadCase{"bool_string", R"({"k":"true"})", readBool, "",
                               R"(json: cannot unmarshal string into field "k" of type bool)"},
                      ReadCase{"int", R"({"k":-42})", readInt, "-42", ""},
                      ReadCase{"int_absent", R"({})", readInt, "7", ""},
                      ReadCase{"int_fraction", R"({"k":1.5})", readInt, "",
                               R"(json: cannot unmarshal number 1.5 into field "k" of type int64)"},
                      ReadCase{"int_too_large", R"({"k":18446744073709551615})", readInt, "",
                               R"(json: cannot unmarshal number 18446744073709551615 into field "k" of type int64)"},
                      ReadCase{"int_object", R"({"k":{}})", readInt, "",
                               R"(json: cannot unmarshal object into field "k" of type int64)"},
                      ReadCase{"uint", R"({"k":18446744073709551615})", readUint, "18446744073709551615", ""},
                      ReadCase{"uint_negative", R"({"k":-1})", readUint, "",
                               R"(json: cannot unmarshal number -1 into field "k" of type uint64)"},
                      ReadCase{"double_from_int", R"({"k":3})", readDouble, "3", ""},
                      ReadCase{"double", R"({"k":0.25})", readDouble, "0.25", ""},
                      ReadCase{"double_beyond_range", R"({"k":1e400})", readDouble, "",
                               "json: cannot unmarshal number inf into field \"k\" of type float64"},
                      ReadCase{"double_below_range", R"({"k":-1e400})", readDouble, "",
                               "json: cannot unmarshal number -inf into field \"k\" of type float64"},
                      ReadCase{"double_string", R"({"k":"1"})", readDouble, "",
                               R"(json: cannot unmarshal string into field "k" of type float64)"},
                      ReadCase{"array", R"({"k":["a","b"]})", readArray, "a,b", ""},
                      ReadCase{"array_empty", R"({"k":[]})", readArray, "", ""},
                      ReadCase{"array_null", R"({"k":null})", readArray, "x", ""},
                      ReadCase{"array_not_array", R"({"k":"a"})", readArray, "",
                               R"(json: cannot unmarshal string into field "k" of type []string)"},
                      ReadCase{"array_bad_item", R"({"k":["a",2]})", readArray, "x",
                               R"(json: cannot unmarshal number into field "k" of type string)"},
                      ReadCase{"time", R"({"k":"2024-05-06T07:08:09.5Z"})", readTime, "2024-05-06T07:08:09.5Z", ""},
                      ReadCase{"time_null", R"({"k":null})", readTime, "1970-01-01T00:00:01Z", ""},
                      ReadCase{"time_number", R"({"k":5})", readTime, "",
                               R"(json: cannot unmarshal number into field "k" of type time)"}),
    [](const auto& info) { return info.param.name; });

TEST(JsonReadTime, BadTimeTextNamesTheKey) {
  Time t;
  // A failed time parse leaves t at its zero value, and the error text starts with the key name.
  auto err = ReadTime(Parse(R"({"when":"yesterday"})"), "when", t);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("json: field \"when\": ", 0), 0u) << err.Text();
  EXPECT_TRUE(t.IsZero());
}

struct RawCase {
  const char* name;
  const char* json;
  const char* key;
  bool found;
  const char* want;
};

class JsonRawMember : public ::testing::TestWithParam<RawCase> {};

TEST_P(JsonRawMember, FindsTheRawValue) {
  const auto& c = GetParam();
  std::string_view got;
  // RawMember returns whether the key was found; only when it was does got hold the value's source
  // text.
  EXPECT_EQ(RawMember(c.json, c.key, got), c.found);
  if (c.found) {
    EXPECT_EQ(got, c.want);
  }
}

// A bracket inside a string does not end the value. Escapes in a key are decoded before matching.
// Only top-level keys count, and a repeated key gives its last value. Non-object input finds
// nothing. White space around the value is dropped but spacing inside it is kept.
INSTANTIATE_TEST_SUITE_P(
    Json, JsonRawMember,
    ::testing::Values(RawCase{"object_kept_verbatim", R"({"a":1,"data": { "x" : [1, "]}"] } ,"z":2})", "data", true,
                              R"({ "x" : [1, "]}"] })"},
                      RawCase{"string_with_escapes", R"({"data":"a\"b\\"})", "data", true, R"("a\"b\\")"},
                      RawCase{"number", R"({"data":-1.5e3})", "data", true, "-1.5e3"},
                      RawCase{"null", R"({"data":null})", "data", true, "null"},
                      RawCase{"last_duplicate_wins", R"({"data":1,"data":2})", "data", true, "2"},
                      RawCase{"escaped_key", R"({"d\u0061ta":true})", "data", true, "true"},
                      RawCase{"key_inside_nested_ignored", R"({"x":{"data":1}})", "data", false, ""},
                      RawCase{"key_as_value_ignored", R"({"x":"data"})", "data", false, ""},
                      RawCase{"absent", R"({})", "data", false, ""}, RawCase{"not_object", R"([1])", "data", false, ""},
                      RawCase{"white_space", " \n{ \"data\" :\t\"v\" \n}\n", "data", true, R"("v")"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace corvane::json
