/*
 * Checks the trace header: trace id, dash, span id, then an optional dash with 0 or 1 for the
 * sampling decision. Also checks the baggage header, of which only sentry- prefixed members are
 * kept, percent-decoded and with the prefix stripped. The formatting tests also confirm that what
 * is formatted parses back unchanged.
 */
#include "sentry/trace_headers.h"

#include <gtest/gtest.h>

namespace corvane::sentry {
namespace {

constexpr std::string_view kTrace = "771a43a4192642f0b136d5159a501700";
constexpr std::string_view kSpan = "b7ad6b7169203331";

// Joins the fixed 32-hex-digit trace id and 16-hex-digit span id with a dash, then appends suffix,
// e.g. "-1" for a sampled trace.
std::string header(std::string_view suffix) {
  return std::string(kTrace) + "-" + std::string(kSpan) + std::string(suffix);
}

TEST(SentryTraceHeader, ParsesValidValues) {
  const std::pair<std::string, std::optional<bool>> cases[] = {
      {header("-1"), true},
      {header("-0"), false},
      {header(""), std::nullopt},
      {" \t" + header("-1") + " ", true},
  };
  // Surrounding spaces and tabs are accepted, and a header with no decision yields nullopt, not
  // false.
  for (const auto& [text, sampled] : cases) {
    SCOPED_TRACE(text);
    auto parent = ParseSentryTrace(text);
    ASSERT_TRUE(parent.has_value());
    EXPECT_EQ(parent->traceId, kTrace);
    EXPECT_EQ(parent->parentSpanId, kSpan);
    EXPECT_EQ(parent->sampled, sampled);
  }
}

TEST(SentryTraceHeader, RefusesMalformedValues) {
  // Refused: a missing or wrong separator, a decision other than a single 0 or 1, uppercase or
  // non-hex digits, ids one character short or long, and ids made only of zeros.
  const std::string cases[] = {
      "",
      "zzz",
      std::string(kTrace),
      std::string(kTrace) + std::string(kSpan),
      std::string(kTrace) + "_" + std::string(kSpan),
      header("-2"),
      header("-"),
      header("-1-"),
      header("1"),
      header("-10"),
      "771A43A4192642F0B136D5159A501700-" + std::string(kSpan),
      "771a43a4192642f0b136d5159a50170g-" + std::string(kSpan),
      std::string(kTrace) + "-b7ad6b716920333",
      std::string(kTrace) + "-b7ad6b71692033311",
      std::string(32, '0') + "-" + std::string(kSpan),
      std::string(kTrace) + "-" + std::string(16, '0'),
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(ParseSentryTrace(text).has_value()) << text;
  }
}

TEST(SentryTraceHeader, FormatsWithAndWithoutDecision) {
  EXPECT_EQ(FormatSentryTrace(kTrace, kSpan, true), header("-1"));
  EXPECT_EQ(FormatSentryTrace(kTrace, kSpan, false), header("-0"));
  EXPECT_EQ(FormatSentryTrace(kTrace, kSpan, std::nullopt), header(""));
}

TEST(SentryBaggage, KeepsOnlySentryMembersDecoded) {
  // Members without the prefix are skipped. Blanks around keys and values and any ;-properties
  // after a value are dropped. A member with an empty key or no = is ignored. The first of
  // duplicate keys wins. A malformed percent escape leaves its value undecoded.
  const std::pair<std::string, SamplingContext> cases[] = {
      {"sentry-trace_id=abc,sentry-public_key=k,other=1", {{"trace_id", "abc"}, {"public_key", "k"}}},
      {" sentry-release = v4.0.0%2B1 ;prop=1 , sentry-environment=prod",
       {{"release", "v4.0.0+1"}, {"environment", "prod"}}},
      {"other=1,third=2", {}},
      {"", {}},
      {",,", {}},
      {"sentry-=x,sentry-a,sentry-b=1,sentry-b=2", {{"b", "1"}}},
      {"sentry-x=%zz%4", {{"x", "%zz%4"}}},
      {"sentry-transaction=GET%20%2Fapi%2Fv1", {{"transaction", "GET /api/v1"}}},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(ParseBaggage(text), want) << text;
  }
}

TEST(SentryBaggage, FormatsEncodedMembersThatParseBack) {
  const SamplingContext dsc{
      {"trace_id", std::string(kTrace)}, {"release", "v4.0.0 beta,1;x=%"}, {"sample_rate", "0.1"}, {"sampled", "true"}};
  // Space, comma, semicolon, equals and percent in values are percent-encoded, and members come
  // out in the order they were given.
  const std::string text = FormatBaggage(dsc);
  EXPECT_EQ(text,
            "sentry-trace_id=771a43a4192642f0b136d5159a501700,sentry-release=v4.0.0%20beta%2C1%3Bx%3D%25,"
            "sentry-sample_rate=0.1,sentry-sampled=true");
  EXPECT_EQ(ParseBaggage(text), dsc);
  // An empty context formats to nothing at all, not to a lone separator.
  EXPECT_EQ(FormatBaggage({}), "");
}

}  // namespace
}  // namespace corvane::sentry
