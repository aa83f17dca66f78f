/*
 * Tests message construction, encoding and decoding. For NewMessage it checks the length limits on
 * type, source, target and data, the order of those checks, a fresh id and a UTC timestamp. For
 * EncodeMessage it checks key order and that an empty target is left out. A round trip through
 * DecodeMessage must preserve every field. DecodeMessage must give its documented errors and keep
 * the data member as raw text.
 */
#include "ipc/message.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <regex>

namespace corvane::ipc {
namespace {

// 64 bytes is the longest accepted type, source or target; k65 is one past it.
const std::string k64(64, 't');
const std::string k65(65, 't');

struct NewCase {
  const char* name;
  std::string type, source, target;
  std::size_t dataLength;  // a JSON string of this many bytes including quotes; 0: no data
  std::string wantError;
};

class IpcNewMessage : public ::testing::TestWithParam<NewCase> {};

TEST_P(IpcNewMessage, ChecksLimitsInOrder) {
  const auto& c = GetParam();
  boost::json::value payload;
  // The string holds dataLength - 2 characters so that, serialized with its two quotes, it is
  // exactly dataLength bytes; 1048576 gives 1048574 d's.
  if (c.dataLength > 0) payload = std::string(c.dataLength - 2, 'd');
  auto got = NewMessage(c.type, c.source, c.target, c.dataLength > 0 ? &payload : nullptr);
  if (!c.wantError.empty()) {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.wantError);
    return;
  }
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->Type, c.type);
  EXPECT_EQ(got->Source, c.source);
  EXPECT_EQ(got->Target, c.target);
  EXPECT_EQ(got->Data.size(), c.dataLength > 0 ? c.dataLength : 4);
}

// In source_too_long and target_too_long, the fields checked earlier stay within the limit so the
// later check is reached. In names_before_data both type and data are too long and the type error
// wins, so names are checked before data. An empty target is accepted.
INSTANTIATE_TEST_SUITE_P(
    Ipc, IpcNewMessage,
    ::testing::Values(NewCase{"names_at_limit", k64, k64, k64, 0, ""},
                      NewCase{"type_too_long", k65, k65, k65, 0, "message type too long: 65 > 64"},
                      NewCase{"source_too_long", k64, k65, k65, 0, "source too long: 65 > 64"},
                      NewCase{"target_too_long", k64, k64, k65, 0, "target too long: 65 > 64"},
                      NewCase{"data_at_limit", "t", "s", "", 1048576, ""},
                      NewCase{"data_too_large", "t", "s", "", 1048577, "data too large: 1048577 > 1048576"},
                      NewCase{"names_before_data", k65, "s", "", 1048577, "message type too long: 65 > 64"}),
    [](const auto& info) { return info.param.name; });

TEST(IpcNewMessageFields, FreshIdAndUtcTimestamp) {
  const boost::json::value payload = boost::json::object{{"b", 1}, {"a", "x"}};
  auto first = NewMessage("ipc_heartbeat", "corvane-tunnels", "corvane-agent", &payload);
  auto second = NewMessage("ipc_heartbeat", "corvane-tunnels", "corvane-agent", &payload);
  ASSERT_TRUE(first.ok() && second.ok());
  // Lowercase hex, version digit 4, and variant nibble 8, 9, a or b.
  const std::regex uuid4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  EXPECT_TRUE(std::regex_match(first->ID, uuid4)) << first->ID;
  EXPECT_NE(first->ID, second->ID);
  // A zero offset means the timestamp is UTC; IsZero rules out a time left unset.
  EXPECT_EQ(first->Timestamp.OffsetSeconds(), 0);
  EXPECT_FALSE(first->Timestamp.IsZero());
  // Data keeps the object's insertion order, b before a.
  EXPECT_EQ(first->Data, R"({"b":1,"a":"x"})");
}

TEST(IpcEncodeMessage, KeysInOrderTargetOmittedWhenEmpty) {
  Message m;
  m.ID = "id-1";
  m.Type = "ipc_disconnect";
  m.Source = "corvane-tunnels";
  // 120000000 ns is 0.12 s, which is encoded as ".12Z" with trailing zeros dropped. The whole
  // second set below encodes with no fraction. In this first message the empty target is left out
  // and the empty Data is written as null.
  m.Timestamp = Time::FromUnix(1700000000, 120000000);
  EXPECT_EQ(
      EncodeMessage(m),
      R"({"id":"id-1","type":"ipc_disconnect","source":"corvane-tunnels","timestamp":"2023-11-14T22:13:20.12Z","data":null})");
  m.Target = "corvane-agent";
  m.Data = R"({"k":[1,2]})";
  m.Timestamp = Time::FromUnix(1700000000);
  EXPECT_EQ(EncodeMessage(m),
            R"({"id":"id-1","type":"ipc_disconnect","source":"corvane-tunnels","target":"corvane-agent",)"
            R"("timestamp":"2023-11-14T22:13:20Z","data":{"k":[1,2]}})");
}

TEST(IpcEncodeMessage, RoundTripsThroughDecode) {
  // The quote and newline check that escaped characters in data come back unchanged.
  const boost::json::value payload = boost::json::object{{"text", "quote \" and \n"}};
  auto m = NewMessage("prepare_session", "corvane-tunnels", "corvane-agent", &payload);
  ASSERT_TRUE(m.ok());
  auto back = DecodeMessage(EncodeMessage(*m));
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(back->ID, m->ID);
  EXPECT_EQ(back->Type, m->Type);
  EXPECT_EQ(back->Source, m->Source);
  EXPECT_EQ(back->Target, m->Target);
  // Equal timestamps after the round trip show that encoding keeps full sub-second precision.
  EXPECT_EQ(back->Timestamp, m->Timestamp);
  EXPECT_EQ(back->Data, m->Data);
}

// type, timestamp and data are inserted as raw JSON, so callers pass either quoted strings or
// literals such as null and 17.
std::string rawEnvelope(std::string_view type, std::string_view timestamp, std::string_view data) {
  return fmt::format(R"({{"id":"x","type":{},"source":"agent","timestamp":{},"data":{}}})", type, timestamp, data);
}

struct DecodeCase {
  const char* name;
  std::string bytes;
  std::string wantError;  // empty: decodes
};

class IpcDecodeMessage : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(IpcDecodeMessage, Decodes) {
  const auto& c = GetParam();
  auto got = DecodeMessage(c.bytes);
  if (c.wantError.empty()) {
    EXPECT_TRUE(got.ok()) << got.error().Text();
  } else {
    ASSERT_FALSE(got.ok());
    // Only a prefix of the error is compared, so detail after the expected text is allowed.
    EXPECT_EQ(got.error().Text().substr(0, c.wantError.size()), c.wantError) << got.error().Text();
  }
}

const std::string kQuoted64 = "\"" + k64 + "\"";
const std::string kQuoted65 = "\"" + k65 + "\"";
const std::string kTs = R"("2024-01-02T03:04:05Z")";

// data_at_limit has 1048574 d's plus two quotes, 1048576 bytes in total; one more d makes 1048577
// and fails. The source_65, target_65 and checked_in_order rows omit id and timestamp, so reaching
// the length error shows that missing fields are not errors.
INSTANTIATE_TEST_SUITE_P(
    Ipc, IpcDecodeMessage,
    ::testing::Values(
        DecodeCase{"type_64", rawEnvelope(kQuoted64, kTs, "null"), ""},
        DecodeCase{"type_65", rawEnvelope(kQuoted65, kTs, "null"), "message type too long: 65"},
        DecodeCase{"source_65", fmt::format(R"({{"type":"t","source":{}}})", kQuoted65), "source too long: 65"},
        DecodeCase{"target_65", fmt::format(R"({{"type":"t","source":"s","target":{}}})", kQuoted65),
                   "target too long: 65"},
        DecodeCase{"checked_in_order", fmt::format(R"({{"type":{0},"source":{0},"target":{0}}})", kQuoted65),
                   "message type too long: 65"},
        DecodeCase{"data_at_limit", rawEnvelope("\"t\"", kTs, "\"" + std::string(1048574, 'd') + "\""), ""},
        DecodeCase{"data_too_large", rawEnvelope("\"t\"", kTs, "\"" + std::string(1048575, 'd') + "\""),
                   "data too large: 1048577"},
        DecodeCase{"timestamp_null", rawEnvelope("\"t\"", "null", "1"), ""},
        DecodeCase{"timestamp_with_offset", rawEnvelope("\"t\"", R"("2024-01-02T03:04:05.5+02:00")", "1"), ""},
        DecodeCase{"timestamp_not_rfc3339", rawEnvelope("\"t\"", R"("2024-01-02 03:04:05")", "1"),
                   "json: field \"timestamp\""},
        DecodeCase{"timestamp_number", rawEnvelope("\"t\"", "17", "1"),
                   R"(json: cannot unmarshal number into field "timestamp" of type time)"},
        DecodeCase{"type_number", rawEnvelope("5", kTs, "1"),
                   R"(json: cannot unmarshal number into field "type" of type string)"},
        DecodeCase{"id_object", R"({"id":{}})", R"(json: cannot unmarshal object into field "id" of type string)"},
        DecodeCase{"not_json", "{nope", "invalid JSON"}, DecodeCase{"array", "[]", "json: cannot unmarshal array"}),
    [](const auto& info) { return info.param.name; });

TEST(IpcDecodeMessageData, KeepsRawDataAndNothingWhenAbsent) {
  // The spacing inside the data value is kept verbatim. The integer, too large for 64 bits, stays
  // as text instead of being converted.
  auto withData = DecodeMessage(R"({"type":"t","data": {"n": 12345678901234567890123} })");
  ASSERT_TRUE(withData.ok()) << withData.error().Text();
  EXPECT_EQ(withData->Data, R"({"n": 12345678901234567890123})");
  auto without = DecodeMessage(R"({"type":"t"})");
  ASSERT_TRUE(without.ok());
  // An absent data member gives empty Data, while an explicit null gives the four-character text
  // null. An absent timestamp stays zero.
  EXPECT_EQ(without->Data, "");
  EXPECT_TRUE(without->Timestamp.IsZero());
  auto null = DecodeMessage(R"({"type":"t","data":null})");
  ASSERT_TRUE(null.ok());
  EXPECT_EQ(null->Data, "null");
}

}  // namespace
}  // namespace corvane::ipc
