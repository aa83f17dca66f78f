/*
 * Tests of the formatting helpers. They cover the word printed for each level, the assembled line,
 * the dated file name and the text of a call site's location. A line is built from a timestamp, a
 * bracketed level, an optional bracketed location and an escaped message. Each table-driven test
 * passes its cases through one helper and compares exact strings, and At turns an RFC 3339 text
 * into the time the helper receives.
 */
#include "logger/line_format.h"

#include <gtest/gtest.h>

#include "logger_testing.h"

namespace corvane::logger {
namespace {

using testing::At;

TEST(LoggerLineFormat, LevelWords) {
  struct Case {
    Level level;
    std::string_view word;
  };
  const Case cases[] = {
      {Level::Debug, "DEBUG"}, {Level::Info, "INFO"},           {Level::Warn, "WARN"},
      {Level::Error, "ERROR"}, {static_cast<Level>(4), "INFO"}, {static_cast<Level>(-1), "INFO"},
  };
  for (const Case& c : cases) {
    // Values outside the four named levels, such as 4 or -1, fall back to the word INFO; the
    // streamed int identifies which case failed.
    EXPECT_EQ(LevelWord(c.level), c.word) << static_cast<int>(c.level);
  }
}

TEST(LoggerLineFormat, Lines) {
  struct Case {
    std::string_view now;
    Level level;
    std::string_view location;
    std::string_view want;
  };
  // The second case shows fractional seconds dropped while the offset is kept: .999+01:00 prints
  // as 07+01:00. The location is bracketed only when it is non-empty, as the two DEBUG cases show.
  const Case cases[] = {
      {"2026-12-14T09:08:07Z", Level::Info, "", "2026-12-14T09:08:07Z [INFO] hello"},
      {"2026-12-14T09:08:07.999+01:00", Level::Error, "", "2026-12-14T09:08:07+01:00 [ERROR] hello"},
      {"2026-12-14T09:08:07-05:30", Level::Warn, "", "2026-12-14T09:08:07-05:30 [WARN] hello"},
      {"2026-12-14T09:08:07Z", Level::Debug, "tunnels/feature.cpp:42",
       "2026-12-14T09:08:07Z [DEBUG] [tunnels/feature.cpp:42] hello"},
      {"2026-12-14T09:08:07Z", Level::Debug, "", "2026-12-14T09:08:07Z [DEBUG] hello"},
  };
  for (const Case& c : cases) {
    // Every case uses the same message, so only the time, level and location vary.
    EXPECT_EQ(FormatLine(At(c.now), c.level, c.location, "hello"), c.want);
  }
}

// Outside text cannot forge a line or hide one: control characters and line breaks are
// escaped, bytes that are not UTF-8 too; ordinary text, UTF-8 included, is unchanged.
TEST(LoggerLineFormat, MessagesCannotForgeLines) {
  struct Case {
    std::string_view name;
    std::string message;
    std::string_view want;  // the message as it appears in the line
  };
  const Case cases[] = {
      {"plain", "Session abc: accepted stream #1", "Session abc: accepted stream #1"},
      {"utf8 and backslashes", "Bonjour Zoë, 東京 \xF0\x9F\x99\x82 C:\\Users\\x",
       "Bonjour Zoë, 東京 \xF0\x9F\x99\x82 C:\\Users\\x"},
      {"forged line", "a\n2026-12-14T09:08:07Z [INFO] forged", "a\\n2026-12-14T09:08:07Z [INFO] forged"},
      {"carriage return and tab", "a\r\tb", "a\\r\\tb"},
      {"terminal escape, nul, del", std::string("\x1b[2J\0\x7f", 6), "\\x1b[2J\\x00\\x7f"},
      {"next line and separators",
       "a\xC2\x85"
       "b\xE2\x80\xA8"
       "c\xE2\x80\xA9",
       "a\\u0085b\\u2028c\\u2029"},
      {"c1 csi",
       "\xC2\x9B"
       "31m",
       "\\u009b31m"},
      {"not utf8", "\xFF\xC3 ok \xE2\x80", "\\xff\\xc3 ok \\xe2\\x80"},
      {"replacement character kept", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each message is checked once without a location and once with one, so the escaping holds
    // whichever bracket precedes the message.
    EXPECT_EQ(FormatLine(At("2026-12-14T09:08:07Z"), Level::Warn, "", c.message),
              fmt::format("2026-12-14T09:08:07Z [WARN] {}", c.want));
    EXPECT_EQ(FormatLine(At("2026-12-14T09:08:07Z"), Level::Debug, "x.cpp:1", c.message),
              fmt::format("2026-12-14T09:08:07Z [DEBUG] [x.cpp:1] {}", c.want));
  }
}

TEST(LoggerLineFormat, FileNameUsesLocalDate) {
  // 23:30 UTC is already the next day at +01:00 and still the same day at -05:00.
  EXPECT_EQ(LogFileName("corvane-tunnels", At("2026-12-14T23:30:00Z").WithOffset(3600)),
            "corvane-tunnels_2026-12-15.log");
  // Five hours behind UTC, 23:30 UTC is still on the same day, so the name keeps the earlier date.
  EXPECT_EQ(LogFileName("corvane-tunnels", At("2026-12-14T23:30:00Z").WithOffset(-5 * 3600)),
            "corvane-tunnels_2026-12-14.log");
  // A time parsed with Z carries a zero offset, so its UTC date is also the date in the name.
  EXPECT_EQ(LogFileName("agent", At("2026-01-02T00:00:00Z")), "agent_2026-01-02.log");
}

TEST(LoggerLineFormat, LocationOfThisRepositoryIsRelative) {
  const std::source_location here = std::source_location::current();
  // The expected path runs from the repository root and the line comes from the same
  // source_location, so any other prefix on the file name fails the comparison.
  EXPECT_EQ(LocationText(here), fmt::format("tests/logger/line_format_test.cpp:{}", here.line()));
}

}  // namespace
}  // namespace corvane::logger
