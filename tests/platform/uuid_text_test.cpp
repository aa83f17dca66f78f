#include "platform/uuid_text.h"

#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

struct NormalizeCase {
  const char* in;
  const char* want;  // nullptr: refused
};

class PlatformNormalizeUUID : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(PlatformNormalizeUUID, Normalizes) {
  const auto pattern = NewUUIDPattern();
  const auto got = NormalizeUUID(*pattern, GetParam().in);
  if (GetParam().want == nullptr) {
    EXPECT_FALSE(got.has_value()) << *got;
  } else {
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, GetParam().want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlatformNormalizeUUID,
    ::testing::Values(NormalizeCase{"4c4c4544-0042-3510-8052-b4c04f4e3332", "4c4c4544-0042-3510-8052-b4c04f4e3332"},
                      NormalizeCase{"4C4C4544-0042-3510-8052-B4C04F4E3332", "4c4c4544-0042-3510-8052-b4c04f4e3332"},
                      NormalizeCase{" \t4c4c4544-0042-3510-8052-b4c04f4e3332\r\n",
                                    "4c4c4544-0042-3510-8052-b4c04f4e3332"},
                      NormalizeCase{"00000000-0000-0000-0000-000000000000", "00000000-0000-0000-0000-000000000000"},
                      NormalizeCase{"ffffffff-ffff-ffff-ffff-ffffffffffff", nullptr},
                      NormalizeCase{"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", nullptr},
                      NormalizeCase{"FFFFFFFF-ffff-FFFF-ffff-FFFFFFFFFFFF\n", nullptr}, NormalizeCase{"", nullptr},
                      NormalizeCase{" \n", nullptr}, NormalizeCase{"4c4c4544004235108052b4c04f4e3332", nullptr},
                      NormalizeCase{"{4c4c4544-0042-3510-8052-b4c04f4e3332}", nullptr},
                      NormalizeCase{"4c4c4544-0042-3510-8052-b4c04f4e333", nullptr},
                      NormalizeCase{"4c4c4544-0042-3510-8052-b4c04f4e3332x", nullptr},
                      NormalizeCase{"4c4c4544-0042-3510-8052-b4c04f4e3332\nsecond", nullptr},
                      NormalizeCase{"gc4c4544-0042-3510-8052-b4c04f4e3332", nullptr}));

}  // namespace
}  // namespace corvane::platform
