/*
 * Runs NewForSubprocess against fake host sources that count how often the MAC and BIOS readers
 * are called. The tests cover a configured agent UUID against one derived from the host, BIOS read
 * failures, when a management client is built, and the machine context and tags added to captured
 * error reports. Each test builds its own FakeSources and HostPlatform, so the call counts start
 * fresh.
 */
#include "bootstrap/dependencies.h"

#include <gtest/gtest.h>

#include "platform/fake_sources.h"
#include "providers/management_client.h"
#include "sentry/capture_server.h"
#include "sentry/sentry.h"
#include "sentry/sentry_testing.h"

namespace corvane::bootstrap {
namespace {

using platform::fixture::FakeSources;

constexpr const char* kBios = "4c4c4544-0042-3510-8052-b4c04f4e3332";
// /usr/bin/python3 -c 'import uuid; print(uuid.uuid5(uuid.NAMESPACE_URL,
//     "corvane-local-vm-uuid|4c4c4544-0042-3510-8052-b4c04f4e3332|aabbccddeeff"))'
constexpr const char* kDerived = "4826eb2b-7dde-5fa8-9c69-378160000920";

// Fixes the version, the commit and a zero duration, so the user agent and the derived values
// checked below stay the same.
Result<Dependencies> assemble(const env::Config& cfg, std::shared_ptr<platform::HostPlatform> p) {
  return NewForSubprocess(cfg, std::move(p), "v4.0.0", "501228c1", std::chrono::seconds(0));
}

// A configured AgentUUID is used as given, so the MAC reader is never called, but the BIOS UUID is
// still read and reported. No URL or key is set, so no client is built.
TEST(BootstrapNewForSubprocess, ConfiguredAgentUUIDSkipsMACButReadsBios) {
  auto sources = std::make_shared<FakeSources>();
  sources->bios = {std::string(kBios)};
  sources->mac = std::string("aa:bb:cc:dd:ee:ff");
  auto p = std::make_shared<platform::HostPlatform>(sources);
  env::Config cfg;
  cfg.AgentUUID = "0f0e0d0c-0b0a-4908-8706-050403020100";

  auto deps = assemble(cfg, p);
  ASSERT_TRUE(deps) << deps.error().Text();
  EXPECT_EQ(deps->Platform, p);
  EXPECT_EQ(deps->UUID, cfg.AgentUUID);
  EXPECT_EQ(deps->BiosUUID, kBios);
  EXPECT_EQ(deps->Client, nullptr);
  EXPECT_EQ(sources->macCalls, 0);
  EXPECT_EQ(sources->biosCalls, std::vector<int>{1});
}

TEST(BootstrapNewForSubprocess, ManagementClientOnlyWithURLAndKey) {
  struct Case {
    std::string url;
    std::string key;
    bool client;
  };
  const Case cases[] = {
      {"https://api.example/", "key", true},
      {"https://api.example", "", false},
      {"", "key", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    auto sources = std::make_shared<FakeSources>();
    sources->bios = {std::string(kBios)};
    env::Config cfg;
    cfg.AgentUUID = "0f0e0d0c-0b0a-4908-8706-050403020100";
    cfg.ApplianceURL = c.url;
    cfg.AgentKey = c.key;
    auto deps = assemble(cfg, std::make_shared<platform::HostPlatform>(sources));
    ASSERT_TRUE(deps) << deps.error().Text();
    // A client needs both a URL and a key; if either is empty, Client stays null.
    ASSERT_EQ(deps->Client != nullptr, c.client) << c.url << " " << c.key;
    if (!deps->Client) continue;
    // The trailing slash of the first case's URL is dropped. The user-agent prefix is 37
    // characters: "CorvaneAgent_v4.0.0/501228c1/" is 29, then the first 8 characters of the BIOS
    // UUID.
    EXPECT_EQ(deps->Client->BaseURL(), "https://api.example");
    EXPECT_EQ(deps->Client->UserAgent().substr(0, 37),
              "CorvaneAgent_v4.0.0/501228c1/" + std::string(kBios).substr(0, 8));
    EXPECT_NE(deps->Client->UserAgent().find(cfg.AgentUUID), std::string::npos);
  }
}

TEST(BootstrapNewForSubprocess, DerivesAgentUUIDFromHost) {
  auto sources = std::make_shared<FakeSources>();
  sources->bios = {std::string(kBios)};
  sources->mac = std::string("AA-BB-CC-DD-EE-FF");
  auto p = std::make_shared<platform::HostPlatform>(sources);

  auto deps = assemble(env::Config{}, p);
  ASSERT_TRUE(deps) << deps.error().Text();
  // The MAC is given in upper case with dashes, yet the result matches the UUID derived from the
  // lower-case form with no separators, so the MAC is normalised before derivation.
  EXPECT_EQ(deps->UUID, kDerived);
  EXPECT_EQ(deps->BiosUUID, kBios);
  EXPECT_EQ(sources->macCalls, 1);
  EXPECT_EQ(sources->biosCalls, std::vector<int>{1});  // the BIOS UUID is cached between both steps
}

TEST(BootstrapNewForSubprocess, NoBiosUUIDWithoutAgentUUIDFails) {
  auto sources = std::make_shared<FakeSources>();
  // Both BIOS readings fail, and the returned error wraps only the second one.
  sources->bios = {Error::New("GetSystemFirmwareTable size query returned 0"), Error::New("WMIC UUID output invalid")};
  auto p = std::make_shared<platform::HostPlatform>(sources);

  auto deps = assemble(env::Config{}, p);
  ASSERT_FALSE(deps);
  EXPECT_EQ(deps.error().Text(), "resolve system uuid: unable to determine BIOS UUID: WMIC UUID output invalid");
}

// When the BIOS UUID cannot be read, a configured AgentUUID still lets assembly succeed: BiosUUID
// is left empty and the MAC is never read.
TEST(BootstrapNewForSubprocess, NoBiosUUIDWithAgentUUIDLeavesItEmpty) {
  auto sources = std::make_shared<FakeSources>();
  sources->bios = {Error::New("nothing")};
  auto p = std::make_shared<platform::HostPlatform>(sources);
  env::Config cfg;
  cfg.AgentUUID = "0f0e0d0c-0b0a-4908-8706-050403020100";

  auto deps = assemble(cfg, p);
  ASSERT_TRUE(deps) << deps.error().Text();
  EXPECT_EQ(deps->UUID, cfg.AgentUUID);
  EXPECT_EQ(deps->BiosUUID, "");
  EXPECT_EQ(sources->macCalls, 0);
}

TEST(BootstrapNewForSubprocess, AbsentPlatformIsTheHostsOwn) {
  env::Config cfg;
  cfg.AgentUUID = "0f0e0d0c-0b0a-4908-8706-050403020100";
  // A null platform makes NewForSubprocess supply one of its own.
  auto deps = assemble(cfg, nullptr);
  ASSERT_TRUE(deps) << deps.error().Text();
  EXPECT_NE(deps->Platform, nullptr);
  EXPECT_EQ(deps->UUID, cfg.AgentUUID);
}

// The words error reports use for this build's system (Go's GOOS and GOARCH).
#if defined(_WIN32)
constexpr std::string_view kWantOS = "windows";
#else
constexpr std::string_view kWantOS = "linux";
#endif
#if defined(__x86_64__)
constexpr std::string_view kWantArch = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kWantArch = "arm64";
#endif

TEST(BootstrapNewForSubprocess, ErrorReportsCarryMachineContextAndTags) {
  sentry::testing::CaptureServer server;
  sentry::Options opts;
  opts.DSN = server.DSN();
  // Init returns an error that is empty on success. The DSN points at the in-process capture
  // server, whose recorded requests are read below.
  ASSERT_FALSE(sentry::Init(opts));

  auto sources = std::make_shared<FakeSources>();
  sources->bios = {std::string(kBios)};
  sources->mac = std::string("aa:bb:cc:dd:ee:ff");
  auto deps = assemble(env::Config{}, std::make_shared<platform::HostPlatform>(sources));
  ASSERT_TRUE(deps) << deps.error().Text();

  sentry::CaptureError(Error::New("probe"));
  // Flush runs before Shutdown so that the single captured event reaches the server before its
  // requests are checked.
  ASSERT_TRUE(sentry::Flush(std::chrono::seconds(10)));  // generous: only a hang reaches it
  sentry::Shutdown();

  const auto requests = server.Requests();
  // One captured error gives exactly one request, carrying one envelope item: the event.
  ASSERT_EQ(requests.size(), 1u);
  const auto envelope = sentry::testing::ParseEnvelope(requests[0].body);
  ASSERT_EQ(envelope.items.size(), 1u);
  const auto& event = envelope.items[0].payload;
  // The derived UUID, operating system and architecture each appear both in the machine context
  // and as tags.
  const auto& machine = event.at("contexts").at("machine");
  EXPECT_EQ(sentry::testing::Str(machine.at("os")), kWantOS);
  EXPECT_EQ(sentry::testing::Str(machine.at("arch")), kWantArch);
  EXPECT_EQ(sentry::testing::Str(machine.at("corvane_uuid")), kDerived);
  const auto& tags = event.at("tags");
  EXPECT_EQ(sentry::testing::Str(tags.at("os")), kWantOS);
  EXPECT_EQ(sentry::testing::Str(tags.at("arch")), kWantArch);
  EXPECT_EQ(sentry::testing::Str(tags.at("corvane_uuid")), kDerived);
}

}  // namespace
}  // namespace corvane::bootstrap
