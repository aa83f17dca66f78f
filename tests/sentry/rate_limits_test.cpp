/*
 * Checks RateLimits against table-driven server answers. Each case passes one status, Retry-After
 * value and category header to Update at kNow, then probes IsLimited for one category at kNow,
 * just before the expected end and exactly at it. A second test checks that a shorter later limit
 * does not cut a longer one short, and a third maps item types to categories.
 */
#include "sentry/rate_limits.h"

#include <gtest/gtest.h>

namespace corvane::sentry {
namespace {

const Time kNow = Time::FromUnix(1714979289);

// Builds a whole-second Time n seconds after kNow, so later(n) is exactly the boundary the limits
// end on.
Time later(int64_t seconds) { return Time::FromUnix(kNow.UnixSeconds() + seconds); }

struct LimitCase {
  std::string name;
  long status;
  std::string retryAfter;
  std::string rateLimits;
  std::string category;
  int64_t limitedUntil;  // seconds after the answer; 0: never limited
};

TEST(SentryRateLimits, FollowsTheServiceHeaders) {
  // The expectations show these rules. Only a 429 falls back to 60 seconds when Retry-After is
  // missing or a date, and a value over a day is capped at 86400. A category header beats
  // Retry-After. An empty or missing categories field limits every category. The longest group
  // covering a category wins, and fractions round up.
  const LimitCase cases[] = {
      {"success", 200, "", "", "error", 0},
      {"server error", 500, "30", "", "error", 0},
      {"429 without header", 429, "", "", "error", 60},
      {"429 with seconds", 429, "5", "", "transaction", 5},
      {"429 with an HTTP date", 429, "Wed, 21 Oct 2015 07:28:00 GMT", "", "error", 60},
      {"429 beyond a day", 429, "100000000", "", "error", 86400},
      {"category header, other category", 200, "", "30:transaction:key", "error", 0},
      {"category header, same category", 200, "", "30:transaction:key", "transaction", 30},
      {"header wins over Retry-After", 429, "120", "30::organization", "error", 30},
      {"several groups", 200, "", "10:error;transaction:key, 20:transaction:key", "transaction", 20},
      {"several groups, shorter one", 200, "", "10:error;transaction:key, 20:transaction:key", "error", 10},
      {"fraction rounds up", 200, "", "2.5:error", "error", 3},
      {"no categories field", 200, "", "7", "error", 7},
      {"unparsable group ignored", 200, "", "soon:error", "error", 0},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    RateLimits limits;
    limits.Update(c.status, c.retryAfter, c.rateLimits, kNow);
    if (c.limitedUntil == 0) {
      EXPECT_FALSE(limits.IsLimited(c.category, kNow));
      continue;
    }
    EXPECT_TRUE(limits.IsLimited(c.category, kNow));
    // The last nanosecond before the end must still be limited and the end itself must not, so a
    // limit covers [kNow, kNow + limitedUntil). For "fraction rounds up" that is 3 whole seconds,
    // from 2.5.
    EXPECT_TRUE(limits.IsLimited(c.category, Time::FromUnix(later(c.limitedUntil).UnixSeconds() - 1, 999999999)));
    EXPECT_FALSE(limits.IsLimited(c.category, later(c.limitedUntil)));
  }
}

// A 5-second limit set one second in would end at 6; the limit must still hold at 59 and end at
// 60, so the later of the two end times has to be kept.
TEST(SentryRateLimits, AShorterLaterLimitKeepsTheLongerOne) {
  RateLimits limits;
  limits.Update(429, "60", "", kNow);
  limits.Update(429, "5", "", later(1));
  EXPECT_TRUE(limits.IsLimited("error", later(59)));
  EXPECT_FALSE(limits.IsLimited("error", later(60)));
}

TEST(SentryRateLimits, ItemTypesMapToCategories) {
  // An event item counts against the error category, while transaction keeps its own name.
  EXPECT_EQ(DataCategory("event"), "error");
  EXPECT_EQ(DataCategory("transaction"), "transaction");
}

}  // namespace
}  // namespace corvane::sentry
