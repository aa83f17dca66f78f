/*
 * Checks the jump proxy's option parsing without starting it: durations in unit-suffixed form,
 * repeatable flags with their defaults, and argument lists that must be refused.
 */
#include <gtest/gtest.h>

#include "jump_proxy/options.h"

namespace corvane::devstack {
namespace {

TEST(JumpProxyOptions, Durations) {
  struct Case {
    std::string text;
    int64_t seconds;  // -1: refused
  };
  // A unit is required ("10"), zero is refused ("0s"), and parts must be adjacent ("1m 2s"). 1h30m
  // is 3600 + 1800 = 5400 s.
  const std::vector<Case> cases = {{"10m", 600}, {"90s", 90}, {"1h30m", 5400}, {"2h", 7200},
                                   {"1m1s", 61}, {"", -1},    {"0s", -1},      {"10", -1},
                                   {"m", -1},    {"5x", -1},  {"-1m", -1},     {"1m 2s", -1}};
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    if (c.seconds < 0) {
      EXPECT_FALSE(d.ok()) << c.text;
    } else {
      ASSERT_TRUE(d.ok()) << c.text << ": " << d.error().Text();
      EXPECT_EQ(d->count(), c.seconds) << c.text;
    }
  }
}

TEST(JumpProxyOptions, RepeatableAndDefaultValues) {
  auto o = ParseJumpProxyOptions({"--ca-cert", "ca.pem", "--ca-key", "ca.key", "--jwt", "a", "--jwt", "b",
                                  "--deny-session", "s1", "--deny-session", "s2", "--connect-404s", "3",
                                  "--appliance-key", "k", "--permanent-tunnels", "t.json"});
  ASSERT_TRUE(o.ok()) << o.error().Text();
  EXPECT_EQ(o->jwts, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(o->deniedSessions, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(o->connect404s, 3);
  EXPECT_EQ(o->applianceKey, "k");
  EXPECT_EQ(o->permanentTunnelsPath, "t.json");
  // The validity is not given here, so the default of 10 minutes applies.
  EXPECT_EQ(o->certValidity, std::chrono::minutes(10));
}

TEST(JumpProxyOptions, Refusals) {
  // Both --ca-cert and --ca-key are required. Beyond that, unknown flags, flags with no value,
  // negative or non-numeric counts and a zero validity are refused.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--ca-cert", "ca.pem"},
      {"--ca-cert", "ca.pem", "--ca-key", "ca.key", "--bogus", "x"},
      {"--ca-cert", "ca.pem", "--ca-key", "ca.key", "--jwt"},
      {"--ca-cert", "ca.pem", "--ca-key", "ca.key", "--connect-404s", "-1"},
      {"--ca-cert", "ca.pem", "--ca-key", "ca.key", "--connect-404s", "2x"},
      {"--ca-cert", "ca.pem", "--ca-key", "ca.key", "--cert-validity", "0s"},
  };
  for (const auto& args : cases) {
    EXPECT_FALSE(ParseJumpProxyOptions(args).ok()) << ::testing::PrintToString(args);
  }
}

}  // namespace
}  // namespace corvane::devstack
