/*
 * Drives HostPlatform with FakeSources to pin down how the BIOS UUID and the derived machine UUID
 * are found and cached. GetBiosUUID asks the BIOS sources in order and keeps the first success.
 * GetUUID takes that UUID, asks for the default-route MAC once, and either derives a version 5
 * UUID from both or falls back to the BIOS UUID, logging which happened. Call counters on the fake
 * show which sources were asked and how often.
 */
#include "platform/host_platform.h"

#include <gtest/gtest.h>

#include "logger/logger.h"
#include "platform/fake_sources.h"
#include "testing/captured_log.h"

namespace corvane::platform {
namespace {

using fixture::FakeSources;

// Fixed BIOS UUID fed to the fakes; kDerived is the value expected once it is combined with the
// MAC aa:bb:cc:dd:ee:ff.
constexpr const char* kBios = "4c4c4544-0042-3510-8052-b4c04f4e3332";
// /usr/bin/python3 -c 'import uuid; print(uuid.uuid5(uuid.NAMESPACE_URL,
//     "corvane-local-vm-uuid|4c4c4544-0042-3510-8052-b4c04f4e3332|aabbccddeeff"))'
constexpr const char* kDerived = "4826eb2b-7dde-5fa8-9c69-378160000920";

using testing::CapturedLog;

TEST(PlatformHostPlatform, FirstSuccessfulSourceWinsAndIsCached) {
  auto sources = std::make_shared<FakeSources>();
  sources->bios = {Error::New("firmware"), std::string(kBios), std::string("11111111-1111-1111-1111-111111111111")};
  HostPlatform platform(sources);

  auto uuid = platform.GetBiosUUID();
  ASSERT_TRUE(uuid) << uuid.error().Text();
  EXPECT_EQ(*uuid, kBios);
  // The third source is never asked once the second succeeds.
  EXPECT_EQ(sources->biosCalls, (std::vector<int>{1, 1, 0}));

  uuid = platform.GetBiosUUID();
  ASSERT_TRUE(uuid);
  EXPECT_EQ(*uuid, kBios);
  // The second call is served from the cache, so no source is asked again.
  EXPECT_EQ(sources->biosCalls, (std::vector<int>{1, 1, 0}));
}

TEST(PlatformHostPlatform, AllSourcesFailWrapsTheLastError) {
  auto sources = std::make_shared<FakeSources>();
  const Error last = Error::New("WMIC UUID output invalid");
  sources->bios = {Error::New("first"), Error::New("second"), last};
  HostPlatform platform(sources);

  auto uuid = platform.GetBiosUUID();
  ASSERT_FALSE(uuid);
  EXPECT_EQ(uuid.error().Text(), "unable to determine BIOS UUID: WMIC UUID output invalid");
  // The wrapped error still matches the last source's error, so callers can test for it.
  EXPECT_TRUE(Is(uuid.error(), last));

  // A failure is not cached: the sources are asked again.
  uuid = platform.GetBiosUUID();
  ASSERT_FALSE(uuid);
  EXPECT_EQ(sources->biosCalls, (std::vector<int>{2, 2, 2}));
}

TEST(PlatformHostPlatform, GetUUIDDerivesFromBiosAndMACAndCaches) {
  CapturedLog log;
  auto sources = std::make_shared<FakeSources>();
  sources->bios = {std::string(kBios)};
  sources->mac = std::string("aa:bb:cc:dd:ee:ff");
  HostPlatform platform(sources);

  auto uuid = platform.GetUUID();
  ASSERT_TRUE(uuid) << uuid.error().Text();
  EXPECT_EQ(*uuid, kDerived);
  // Position 14 holds the version digit and position 19 the variant, which must be one of 8, 9, a
  // or b.
  EXPECT_EQ((*uuid)[14], '5');
  EXPECT_NE(std::string_view("89ab").find((*uuid)[19]), std::string_view::npos);
  EXPECT_NE(log.Text().find(std::string("Local VM UUID derived from BIOS+MAC: ") + kDerived), std::string::npos)
      << log.Text();

  // Changing the MAC after the first call has no effect: the derived UUID is cached and neither
  // source is asked again.
  sources->mac = std::string("11:22:33:44:55:66");
  uuid = platform.GetUUID();
  ASSERT_TRUE(uuid);
  EXPECT_EQ(*uuid, kDerived);
  EXPECT_EQ(sources->macCalls, 1);
  EXPECT_EQ(sources->biosCalls, std::vector<int>{1});
}

TEST(PlatformHostPlatform, MACSpellingsGiveTheSameUUID) {
  // Dashes, colons, letter case and surrounding whitespace are all ignored, so each spelling
  // reduces to the separator-free lowercase form used in the derivation.
  for (const char* mac : {"AA-BB-CC-DD-EE-FF", "aa:bb:cc:dd:ee:ff", " AaBbCcDdEeFf\n"}) {
    auto sources = std::make_shared<FakeSources>();
    sources->bios = {std::string(kBios)};
    sources->mac = std::string(mac);
    HostPlatform platform(sources);
    auto uuid = platform.GetUUID();
    ASSERT_TRUE(uuid) << uuid.error().Text();
    EXPECT_EQ(*uuid, kDerived) << mac;
  }
}

TEST(PlatformHostPlatform, MissingMACFallsBackToBiosUUID) {
  CapturedLog log;
  auto sources = std::make_shared<FakeSources>();
  sources->bios = {std::string(kBios)};
  sources->mac = Error::New("default-route interface MAC not found");
  HostPlatform platform(sources);

  auto uuid = platform.GetUUID();
  ASSERT_TRUE(uuid) << uuid.error().Text();
  EXPECT_EQ(*uuid, kBios);
  EXPECT_NE(log.Text().find("Failed to determine default-route interface MAC: default-route interface MAC not found "
                            "(falling back to BIOS UUID)"),
            std::string::npos)
      << log.Text();

  // The fallback is cached too: a MAC appearing later does not change the identity.
  sources->mac = std::string("aa:bb:cc:dd:ee:ff");
  uuid = platform.GetUUID();
  ASSERT_TRUE(uuid);
  EXPECT_EQ(*uuid, kBios);
  EXPECT_EQ(sources->macCalls, 1);
}

TEST(PlatformHostPlatform, EmptyMACFallsBackToBiosUUID) {
  CapturedLog log;
  auto sources = std::make_shared<FakeSources>();
  sources->bios = {std::string(kBios)};
  // Only separators and spaces: nothing is left once they are removed, so it counts as no MAC and
  // no derived UUID is logged.
  sources->mac = std::string(" :-: ");
  HostPlatform platform(sources);

  auto uuid = platform.GetUUID();
  ASSERT_TRUE(uuid) << uuid.error().Text();
  EXPECT_EQ(*uuid, kBios);
  EXPECT_EQ(log.Text().find("Local VM UUID derived"), std::string::npos) << log.Text();
}

TEST(PlatformHostPlatform, GetUUIDReturnsBiosErrorUnchangedWithoutMACLookup) {
  auto sources = std::make_shared<FakeSources>();
  sources->bios = {Error::New("boom")};
  sources->mac = std::string("aa:bb:cc:dd:ee:ff");
  HostPlatform platform(sources);

  auto uuid = platform.GetUUID();
  ASSERT_FALSE(uuid);
  EXPECT_EQ(uuid.error().Text(), "unable to determine BIOS UUID: boom");
  // A BIOS failure ends GetUUID before the MAC is looked up.
  EXPECT_EQ(sources->macCalls, 0);
}

TEST(PlatformHostPlatform, WorksWithoutProcessLogger) {
  // No CapturedLog is set up here, and the fake's MAC stays at its default error, so the fallback
  // path and its logging run with no log capture in place.
  auto sources = std::make_shared<FakeSources>();
  sources->bios = {std::string(kBios)};
  HostPlatform platform(sources);
  auto uuid = platform.GetUUID();
  ASSERT_TRUE(uuid) << uuid.error().Text();
  EXPECT_EQ(*uuid, kBios);
}

}  // namespace
}  // namespace corvane::platform
