/*
 * Tests text helpers. FormatDuration gives the shortest exact text of a duration. Quote renders a
 * string as a double-quoted literal with escapes. JoinHostPort and SplitHostPort add and strip the
 * brackets around hosts that contain colons.
 */
#include "core/format.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, MatchesTheShortestExactForm) {
  const struct {
    std::chrono::nanoseconds in;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\xC2\xB5s"},
      {500ms, "500ms"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {3600s, "1h0m0s"},
      {3723s + 4ms, "1h2m3.004s"},
      {-5s, "-5s"},
      {300s, "5m0s"},
      {2ms + 1ns, "2.000001ms"},
      {std::chrono::nanoseconds(INT64_MAX), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  // A fraction appears only on the last unit, so 3723 s plus 4 ms is 1 h, 2 m and 3.004 s. Once
  // hours appear, zero minutes and seconds are still written, as for 3600 s. The int64 extremes
  // check that the minimum, whose magnitude no positive int64 can hold, still formats.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();
  // Dur wraps a duration so fmt formats it by the same rules.
  EXPECT_EQ(fmt::format("after {}", Dur(30s)), "after 30s");
}

TEST(Quote, EscapesLikeGo) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nbreak\ttab\r", R"("line\nbreak\ttab\r")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xC2\x85", R"("\u0085")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xE0\x80\xAF", R"("\xe0\x80\xaf")"},  // overlong encoding is invalid
  };
  // Printable text passes through unchanged, and quote and backslash get a backslash. Bytes that
  // do not form a valid character, including an overlong encoding, are escaped one at a time as
  // lowercase \x pairs.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

TEST(HostPort, JoinsAndSplitsWithIPv6Brackets) {
  EXPECT_EQ(JoinHostPort("example.com", "443"), "example.com:443");
  EXPECT_EQ(JoinHostPort("::1", 22), "[::1]:22");
  // A colon in the host, as in IPv6 even with a zone, makes JoinHostPort add brackets.
  EXPECT_EQ(JoinHostPort("fe80::1%eth0", "80"), "[fe80::1%eth0]:80");

  std::string host, port;
  ASSERT_TRUE(SplitHostPort("[::1]:22", host, port));
  EXPECT_EQ(host, "::1");
  EXPECT_EQ(port, "22");
  ASSERT_TRUE(SplitHostPort("10.0.0.1:3389", host, port));
  EXPECT_EQ(host, "10.0.0.1");
  EXPECT_EQ(port, "3389");
  ASSERT_TRUE(SplitHostPort(":80", host, port));
  EXPECT_EQ(host, "");
  // An unbracketed host containing colons is ambiguous and rejected, as are a text with no port
  // and an unclosed bracket. An empty host before the port is accepted.
  EXPECT_FALSE(SplitHostPort("::1:22", host, port));
  EXPECT_FALSE(SplitHostPort("nohost", host, port));
  EXPECT_FALSE(SplitHostPort("[::1:22", host, port));
}

}  // namespace
}  // namespace corvane
