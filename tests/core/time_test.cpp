/*
 * Checks the Time value and its text forms: the zero value, RFC 3339 formatting with a zone offset
 * and trimmed nanoseconds, and parsing that round-trips and rejects malformed text with an error
 * naming the format. It also covers calendar days in the value's own offset, the civil-day
 * conversions, and a Since that saturates.
 */
#include "core/time.h"

#include <gtest/gtest.h>

#include "core/format.h"

namespace corvane {
namespace {

TEST(Time, ZeroTimeIsYearOne) {
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(FormatRFC3339(Time()), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(Time()), "0001-01-01T00:00:00Z");
}

// The offset changes only the wall clock shown: 3600 seconds prints one hour later with +01:00,
// and -(5*3600+30*60) = -19800 prints -05:30. The Nano form drops trailing zeros, so 500'000'000
// ns shows as .5. The -1 case lands one second before the epoch, on the previous day.
TEST(Time, FormatsWithOffsetAndTrimmedFraction) {
  const struct {
    Time t;
    const char* whole;
    const char* nano;
  } cases[] = {
      {Time::FromUnix(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {Time::FromUnix(1797206400, 500'000'000), "2026-12-14T00:00:00Z", "2026-12-14T00:00:00.5Z"},
      {Time::FromUnix(1797206400, 123'456'789, 3600), "2026-12-14T01:00:00+01:00",
       "2026-12-14T01:00:00.123456789+01:00"},
      {Time::FromUnix(1797206400, 1, -(5 * 3600 + 30 * 60)), "2026-12-13T18:30:00-05:30",
       "2026-12-13T18:30:00.000000001-05:30"},
      {Time::FromUnix(951782400), "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {Time::FromUnix(-1), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339(c.t), c.whole);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
  }
}

TEST(Time, ParseRoundTripsAndRefusesMalformedText) {
  for (const char* text : {"2026-12-14T10:20:30Z", "2026-12-14T10:20:30.000000001+02:00", "0001-01-01T00:00:00Z",
                           "2024-02-29T23:59:59.5-07:00"}) {
    auto t = ParseRFC3339(text);
    ASSERT_TRUE(t.ok()) << text;
    EXPECT_EQ(FormatRFC3339Nano(*t), text);
  }
  auto zero = ParseRFC3339("0001-01-01T00:00:00Z");
  EXPECT_TRUE(zero->IsZero());
  auto offset = ParseRFC3339("2026-12-14T01:00:00+01:00");
  EXPECT_EQ(offset->UnixSeconds(), 1797206400);

  // In order, these are refused: empty text, a date alone, a space for T, month 13, a leap day in
  // a non-leap year, hour 24, no zone, an empty fraction, ten fraction digits, and an offset
  // without a colon.
  for (const char* text : {"", "2026-12-14", "2026-12-14 10:20:30Z", "2026-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
                           "2026-12-14T24:00:00Z", "2026-12-14T10:20:30", "2026-12-14T10:20:30.Z",
                           "2026-12-14T10:20:30.1234567891Z", "2026-12-14T10:20:30+0100"}) {
    auto t = ParseRFC3339(text);
    ASSERT_FALSE(t.ok()) << text;
    EXPECT_NE(t.error().Text().find("RFC 3339"), std::string::npos);
  }
}

TEST(Time, DatesFollowTheOwnOffset) {
  // One second before a day boundary in UTC; an offset of +3600 moves the same instant into the
  // next day.
  const Time lateUTC = Time::FromUnix(1797206400 - 1);  // 2026-12-13T23:59:59Z
  EXPECT_EQ(FormatDate(lateUTC), "2026-12-13");
  EXPECT_EQ(FormatDate(lateUTC.WithOffset(3600)), "2026-12-14");
  auto d = ParseDate("2026-12-14");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->UnixSeconds(), 1797206400);
  EXPECT_FALSE(ParseDate("2026-12-14-old").ok());
  EXPECT_FALSE(ParseDate("2026-02-30").ok());
}

TEST(Time, CivilConversionsAgreeAcrossEras) {
  // Each day count must survive the trip to year, month and day and back; 11016 and 20801 are
  // 951782400 / 86400 and 1797206400 / 86400 from the cases above.
  for (int64_t days : {-719162LL, -1LL, 0LL, 11016LL, 20801LL, 2932896LL}) {
    const CivilDate c = CivilFromDays(days);
    EXPECT_EQ(DaysFromCivil(c.year, c.month, c.day), days);
  }
  EXPECT_EQ(DaysFromCivil(1, 1, 1) * 86400, Time::kZeroUnix);
}

TEST(Time, SinceSaturatesInsteadOfOverflowing) {
  const Time now = Time::FromUnix(1797206400, 5);
  // 1 s + 5 ns - 6 ns = 999'999'999 ns.
  EXPECT_EQ(now.Since(Time::FromUnix(1797206399, 6)), std::chrono::nanoseconds(999'999'999));
  EXPECT_EQ(Time().Since(now), std::chrono::nanoseconds::min());  // the zero time
  EXPECT_EQ(now.Since(Time()), std::chrono::nanoseconds::max());
  // nanoseconds::min() is -9'223'372'036'854'775'808 ns, which formats as the hours, minutes and
  // seconds shown.
  EXPECT_EQ(FormatDuration(Time().Since(now)), "-2562047h47m16.854775808s");
}

}  // namespace
}  // namespace corvane
