/*
 * Checks random version-4 UUIDs for their text form and uniqueness, and name-based version-5 UUIDs
 * against fixed reference values.
 */
#include "core/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace corvane {
namespace {

TEST(UUID, Version4IsRandomWithVersionAndVariantBits) {
  // The third group must start with 4, the version, and the fourth group with 8, 9, a or b, the
  // variant.
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string u = NewUUIDv4();
    EXPECT_TRUE(std::regex_match(u, form)) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(UUID, Version5MatchesKnownVectors) {
  // Reference values from Python's uuid.uuid5(uuid.NAMESPACE_URL, name).
  EXPECT_EQ(NewUUIDv5(kNamespaceURL, "http://python.org/"), "4c565f0d-3f5a-5890-b41b-20cf47701c5e");
  EXPECT_EQ(NewUUIDv5(kNamespaceURL, ""), "1b4db7eb-4057-5ddf-91e0-36dec72071f5");
  EXPECT_EQ(FormatUUID(kNamespaceURL), "6ba7b811-9dad-11d1-80b4-00c04fd430c8");
}

}  // namespace
}  // namespace corvane
