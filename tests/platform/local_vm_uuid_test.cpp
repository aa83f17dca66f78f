#include "platform/local_vm_uuid.h"

#include <gtest/gtest.h>

namespace corvane::platform {
namespace {

// Reference values computed independently with Python's uuid module:
//   /usr/bin/python3 -c 'import uuid; print(uuid.uuid5(uuid.NAMESPACE_URL,
//       "corvane-local-vm-uuid|4c4c4544-0042-3510-8052-b4c04f4e3332|aabbccddeeff"))'
constexpr const char* kDerivedDell = "4826eb2b-7dde-5fa8-9c69-378160000920";
//   ... "corvane-local-vm-uuid|44454c4c-4200-1035-8052-b4c04f4e3332|0242ac110002"
constexpr const char* kDerivedDocker = "64590e0b-d87d-50de-a633-ca0b190989e9";

struct DeriveCase {
  const char* seed;
  const char* mac;
  const char* want;  // nullptr: no result
};

class PlatformLocalVMUUID : public ::testing::TestWithParam<DeriveCase> {};

TEST_P(PlatformLocalVMUUID, Derives) {
  const auto got = DeriveLocalVMUUID(GetParam().seed, GetParam().mac);
  if (GetParam().want == nullptr) {
    EXPECT_FALSE(got.has_value()) << *got;
    return;
  }
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, GetParam().want);
  ASSERT_EQ(got->size(), 36u);
  EXPECT_EQ((*got)[14], '5') << "version digit";
  EXPECT_NE(std::string_view("89ab").find((*got)[19]), std::string_view::npos) << "variant digit";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlatformLocalVMUUID,
    ::testing::Values(DeriveCase{"4c4c4544-0042-3510-8052-b4c04f4e3332", "aa:bb:cc:dd:ee:ff", kDerivedDell},
                      DeriveCase{"4c4c4544-0042-3510-8052-b4c04f4e3332", "AA-BB-CC-DD-EE-FF", kDerivedDell},
                      DeriveCase{" 4C4C4544-0042-3510-8052-B4C04F4E3332\n", "\tAABBCCDDEEFF ", kDerivedDell},
                      DeriveCase{"44454c4c-4200-1035-8052-b4c04f4e3332", "02:42:ac:11:00:02", kDerivedDocker},
                      DeriveCase{"", "aa:bb:cc:dd:ee:ff", nullptr}, DeriveCase{"  ", "aa:bb:cc:dd:ee:ff", nullptr},
                      DeriveCase{"4c4c4544-0042-3510-8052-b4c04f4e3332", "", nullptr},
                      DeriveCase{"4c4c4544-0042-3510-8052-b4c04f4e3332", " :-: ", nullptr}));

}  // namespace
}  // namespace corvane::platform
