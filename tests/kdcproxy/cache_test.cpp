/*
 * Checks KdcCache against a manual clock. Each entry expires after the lifetime given to its own
 * Put, an expired entry is removed when a read finds it, and realm keys are compared with their
 * case. When 64 entries are held, a new Put makes room by dropping the expired entries first, or
 * exactly one entry when none has expired.
 */
#include "kdcproxy/kdc_cache.h"

#include <gtest/gtest.h>

#include "testing/manual_time_source.h"

namespace corvane::kdcproxy {
namespace {

using namespace std::chrono_literals;

class KdcCacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<corvane::testing::ManualTimeSource> clock_ = corvane::testing::ManualTimeSource::New();
  KdcCache cache_{clock_};
};

TEST_F(KdcCacheTest, EntriesLiveForTheirOwnLifetime) {
  cache_.Put("SRV.EXAMPLE", {"kdc.srv.example", 88}, 300s);
  cache_.Put("FALLBACK", {"FALLBACK", 88}, 30s);
  // Expiry falls at exactly the lifetime: the entry is present at 29 s and gone at 30 s.
  clock_->Advance(29s);
  EXPECT_EQ(cache_.Get("FALLBACK"), (KdcAddress{"FALLBACK", 88}));
  clock_->Advance(1s);
  EXPECT_EQ(cache_.Get("FALLBACK"), std::nullopt);
  EXPECT_EQ(cache_.Size(), 1U) << "an expired entry found on read is removed";
  // 29 + 1 + 269 = 299 s since the Put, one second short of the 300 s lifetime.
  clock_->Advance(269s);
  EXPECT_EQ(cache_.Get("SRV.EXAMPLE"), (KdcAddress{"kdc.srv.example", 88}));
  clock_->Advance(1s);
  EXPECT_EQ(cache_.Get("SRV.EXAMPLE"), std::nullopt);
}

TEST_F(KdcCacheTest, RealmsKeepTheirCase) {
  cache_.Put("Example.COM", {"kdc", 88}, 300s);
  EXPECT_EQ(cache_.Get("EXAMPLE.COM"), std::nullopt);
  EXPECT_TRUE(cache_.Get("Example.COM").has_value());
}

TEST_F(KdcCacheTest, AFullCacheDropsExpiredEntriesFirst) {
  for (int i = 0; i < 64; ++i) cache_.Put("R" + std::to_string(i), {"h", 88}, i < 3 ? 30s : 300s);
  clock_->Advance(31s);
  cache_.Put("NEW", {"new", 88}, 300s);
  // Of 64 entries, 3 have expired: those 3 are removed and NEW is added, leaving 61 + 1 = 62.
  EXPECT_EQ(cache_.Size(), 62U);
  for (int i = 3; i < 64; ++i) EXPECT_TRUE(cache_.Get("R" + std::to_string(i)).has_value()) << i;
  EXPECT_TRUE(cache_.Get("NEW").has_value());
}

TEST_F(KdcCacheTest, AFullCacheWithoutExpiredEntriesDropsOne) {
  for (int i = 0; i < 64; ++i) cache_.Put("R" + std::to_string(i), {"h", 88}, 300s);
  cache_.Put("NEW", {"new", 88}, 300s);
  EXPECT_EQ(cache_.Size(), 64U);
  EXPECT_TRUE(cache_.Get("NEW").has_value());
  int kept = 0;
  for (int i = 0; i < 64; ++i) kept += cache_.Get("R" + std::to_string(i)).has_value() ? 1 : 0;
  EXPECT_EQ(kept, 63);
}

}  // namespace
}  // namespace corvane::kdcproxy
