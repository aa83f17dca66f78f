#include "platform/smbios.h"

#include <gtest/gtest.h>

#include "platform/smbios_fixture.h"
#include "platform/uuid_text.h"

namespace corvane::platform {
namespace {

using namespace fixture;  // NOLINT(google-build-using-namespace)

constexpr std::array<uint8_t, 16> kZero{};
constexpr std::array<uint8_t, 16> kAllFF = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                            0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

struct VersionCase {
  uint8_t major;
  uint8_t minor;
  const char* want;
};

class PlatformSMBIOSVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(PlatformSMBIOSVersion, ByteOrderFollowsVersion) {
  const auto& c = GetParam();
  const auto pattern = NewUUIDPattern();
  auto uuid = UUIDFromRawSMBIOS(Raw(c.major, c.minor, Table()), *pattern);
  ASSERT_TRUE(uuid) << uuid.error().Text();
  EXPECT_EQ(*uuid, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, PlatformSMBIOSVersion,
    ::testing::Values(VersionCase{2, 4, "44454c4c-4200-1035-8052-b4c04f4e3332"},  // stored order
                      VersionCase{2, 5, "44454c4c-4200-1035-8052-b4c04f4e3332"},
                      VersionCase{2, 6, "4c4c4544-0042-3510-8052-b4c04f4e3332"},  // first three fields reversed
                      VersionCase{3, 0, "4c4c4544-0042-3510-8052-b4c04f4e3332"},
                      VersionCase{3, 4, "4c4c4544-0042-3510-8052-b4c04f4e3332"},
                      VersionCase{1, 9, "44454c4c-4200-1035-8052-b4c04f4e3332"}));

struct ErrorCase {
  const char* name;
  Bytes raw;
  std::string want;
};

std::vector<ErrorCase> errorCases() {
  const Bytes table = Table();
  Bytes noDoubleZero = Structure(0, {1, 2, 3, 4}, {"abc"});
  noDoubleZero.pop_back();
  return {
      {"ShorterThanHeader", Bytes(7, 0), "raw SMBIOS data too short: 7"},
      {"EmptyBuffer", Bytes{}, "raw SMBIOS data too short: 0"},
      {"ZeroTableLength", Raw(3, 0, table, 0), "raw SMBIOS table length is zero"},
      {"TableLengthExceedsBuffer", Raw(3, 0, table, static_cast<uint32_t>(table.size() + 1)),
       fmt::format("raw SMBIOS table length {} exceeds buffer size {}", table.size() + 1, table.size() + 8)},
      {"StructureLengthBelowFour", Raw(3, 0, Concat({Bytes{0, 3, 0, 0, 0, 0}, SystemInformation(kStoredUUID)})),
       "system UUID not found in SMBIOS"},
      {"StructureLengthZero", Raw(3, 0, Concat({Bytes{0, 0, 0, 0, 0, 0}, SystemInformation(kStoredUUID)})),
       "system UUID not found in SMBIOS"},
      {"StructureBeyondTable", Raw(3, 0, Concat({BiosInformation(), Bytes{1, 27, 0, 1, 1, 2, 3, 4}})),
       "system UUID not found in SMBIOS"},
      {"NoSystemInformation", Raw(3, 0, Concat({BiosInformation(), EndOfTable()})), "system UUID not found in SMBIOS"},
      {"SystemInformationAfterEndOfTable", Raw(3, 0, Concat({EndOfTable(), SystemInformation(kStoredUUID)})),
       "system UUID not found in SMBIOS"},
      {"NoDoubleZeroTerminator", Raw(3, 0, noDoubleZero), "system UUID not found in SMBIOS"},
      {"FewerThanFourBytesLeft", Raw(3, 0, Concat({BiosInformation(), Bytes{1, 27, 0}})),
       "system UUID not found in SMBIOS"},
      {"AllZeroUUID", Raw(3, 0, Table(kZero)), "SMBIOS UUID invalid"},
      {"AllFFUUID", Raw(3, 0, Table(kAllFF)), "SMBIOS UUID invalid"},
      {"AllZeroUUIDOldVersion", Raw(2, 4, Table(kZero)), "SMBIOS UUID invalid"},
  };
}

class PlatformSMBIOSError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(PlatformSMBIOSError, Refused) {
  const auto pattern = NewUUIDPattern();
  auto uuid = UUIDFromRawSMBIOS(GetParam().raw, *pattern);
  ASSERT_FALSE(uuid) << *uuid;
  EXPECT_EQ(uuid.error().Text(), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Walk, PlatformSMBIOSError, ::testing::ValuesIn(errorCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PlatformSMBIOS, ShortSystemInformationIsSkipped) {
  // A type-1 structure of the 2.0 length (8) has no UUID; the walk goes on to the next.
  const Bytes table = Concat({Structure(1, {1, 2, 3, 4}, {"Old"}), SystemInformation(kStoredUUID), EndOfTable()});
  const auto pattern = NewUUIDPattern();
  auto uuid = UUIDFromRawSMBIOS(Raw(3, 0, table), *pattern);
  ASSERT_TRUE(uuid) << uuid.error().Text();
  EXPECT_EQ(*uuid, "4c4c4544-0042-3510-8052-b4c04f4e3332");
}

TEST(PlatformSMBIOS, StructuresWithoutStringsAreSkipped) {
  const Bytes table = Concat({Structure(4, {0, 0, 0, 0}), Structure(0x20, {0}), SystemInformation(kStoredUUID)});
  const auto pattern = NewUUIDPattern();
  auto uuid = UUIDFromRawSMBIOS(Raw(2, 4, table), *pattern);
  ASSERT_TRUE(uuid) << uuid.error().Text();
  EXPECT_EQ(*uuid, "44454c4c-4200-1035-8052-b4c04f4e3332");
}

TEST(PlatformSMBIOS, BytesAfterTableLengthAreIgnored) {
  // The header's length bounds the walk even when the buffer holds more.
  const Bytes table = Concat({BiosInformation(), SystemInformation(kStoredUUID)});
  auto raw = Raw(3, 0, table, static_cast<uint32_t>(BiosInformation().size()));
  const auto pattern = NewUUIDPattern();
  auto uuid = UUIDFromRawSMBIOS(raw, *pattern);
  ASSERT_FALSE(uuid);
  EXPECT_EQ(uuid.error().Text(), "system UUID not found in SMBIOS");
}

TEST(PlatformSMBIOS, FormattedUUIDStillPassesThePattern) {
  // A pattern that accepts no lower-case digit refuses every formatted UUID.
  const re2::RE2 upperOnly("^[A-F0-9-]+$");
  auto uuid = UUIDFromRawSMBIOS(Raw(3, 0, Table()), upperOnly);
  ASSERT_FALSE(uuid);
  EXPECT_EQ(uuid.error().Text(), R"(SMBIOS UUID formatted to invalid UUID: "4c4c4544-0042-3510-8052-b4c04f4e3332")");
}

}  // namespace
}  // namespace corvane::platform
