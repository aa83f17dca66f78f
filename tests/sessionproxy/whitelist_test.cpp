/*
 * Checks the session proxy's host allowlist, built from JSON text with a fake resolver whose
 * answers come from corpDNS. build makes a whitelist and fails the test if construction fails.
 * isAllowed runs the asynchronous IsAllowed check to completion. The tests cover matching of
 * wildcard, exact, port, service-name, network, address and regex entries; entries dropped with a
 * warning; empty and malformed JSON; what gets logged; when names are resolved; and which resolved
 * addresses a Decide result permits.
 */
#include "sessionproxy/whitelist.h"

#include <gtest/gtest.h>

#include "sessionproxy/fake_resolver.h"
#include "testing/async.h"
#include "testing/captured_log.h"

namespace corvane::sessionproxy {
namespace {

namespace ip = boost::asio::ip;
using testing::FakeDNS;

std::shared_ptr<FakeDNS> corpDNS() {
  auto dns = std::make_shared<FakeDNS>();
  dns->answers = {{"db.corp", {"10.1.2.3"}},
                  {"home.lan", {"192.168.1.1"}},
                  {"dual.corp", {"192.168.1.1", "10.1.2.3"}},
                  {"v6.corp", {"2001:db8::1"}}};
  return dns;
}

// On failure the error goes through a non-fatal expectation and nullptr is returned, so callers
// assert the pointer before using it.
std::shared_ptr<Whitelist> build(const std::string& json, std::shared_ptr<FakeDNS> dns) {
  auto made = Whitelist::NewWhitelist(json, FakeDNS::Of(std::move(dns)));
  EXPECT_TRUE(made.ok()) << made.error();
  return made.ok() ? *made : nullptr;
}

// The coroutine runs to completion on its own io_context before this returns, so capturing the
// whitelist by reference stays valid.
bool isAllowed(const Whitelist& whitelist, const std::string& target) {
  asio::io_context io;
  return corvane::testing::RunCoroutine<bool>(io, [&] { return whitelist.IsAllowed(target); });
}

TEST(Whitelist, EntriesAgainstTargets) {
  const struct {
    const char* allowlist;
    const char* target;
    bool allowed;
  } cases[] = {
      {R"(["*.example.org"])", "a.example.org:443", true},
      {R"(["*.example.org"])", "a.b.example.org:22", true},
      {R"(["*.example.org"])", "example.org:80", true},
      {R"(["*.example.org"])", "badexample.org:80", false},
      {R"(["*.example.org"])", "example.org.evil:80", false},
      {R"(["example.org:443"])", "EXAMPLE.ORG:443", true},
      {R"(["example.org:443"])", "example.org:80", false},
      {R"(["example.org:443"])", "example.org", false},
      {R"(["example.org"])", "example.org", true},
      {R"(["example.org"])", "sub.example.org:80", false},
      {R"(["example.org:https"])", "example.org:443", true},
      {R"(["10.0.0.0/8"])", "db.corp:5432", true},
      {R"(["10.0.0.0/8"])", "home.lan:5432", false},
      {R"(["10.0.0.0/8"])", "unknown.corp:5432", false},
      {R"(["10.0.0.0/8"])", "10.200.0.1:22", true},
      {R"(["10.0.0.0/8"])", "[::ffff:10.0.0.1]:22", true},
      {R"(["10.0.0.0/8"])", "dual.corp:80", true},
      {R"(["10.1.2.3"])", "db.corp:1", true},
      {R"(["10.1.2.3"])", "[::ffff:10.1.2.3]:1", true},
      {R"(["10.1.2.3:5432"])", "db.corp:5433", false},
      {R"(["[2001:db8::1]:22"])", "[2001:db8::1]:22", true},
      {R"(["[2001:db8::1]:22"])", "v6.corp:22", true},
      {R"(["[2001:db8::1]:22"])", "[2001:db8::1]:23", false},
      {R"(["0.0.0.0/0"])", "home.lan:80", true},
      {R"(["0.0.0.0/0"])", "unknown.corp:80", false},
      {R"(["/^db[0-9]+\\.corp$/"])", "db12.corp:5432", true},
      {R"(["/^db[0-9]+\\.corp$/"])", "dbx.corp:5432", false},
      {R"(["/corp/"])", "my.corporate.example:80", true},
      {R"(["/corp/:80"])", "my.corp:81", false},
      {R"(["*.localhost"])", "app.localhost:3000", true},
      {R"(["localhost", "db.corp"])", "localhost:80", false},
      {R"(["bogus:nonsense", "db.corp"])", "db.corp:9", true},
      {R"(["db.corp"])", "", false},
      {R"(["home.lan", "10.0.0.0/8"])", "db.corp:80", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.allowlist) + " " + c.target);
    // Each row gets its own whitelist and resolver, so no state carries between rows.
    auto whitelist = build(c.allowlist, corpDNS());
    ASSERT_NE(whitelist, nullptr);
    EXPECT_EQ(isAllowed(*whitelist, c.target), c.allowed);
  }
}

// Every entry of the first list is refused, yet the build succeeds with none kept. In the second
// list the link-local address and the nested-quantifier regex are refused, leaving one entry.
TEST(Whitelist, BadEntriesAreSkippedWithAWarningAndTheRestKept) {
  corvane::testing::CapturedLog log;
  auto whitelist = build(R"(["localhost", "127.0.0.1", "0.0.0.0", "169.254.169.254", "metadata"])", corpDNS());
  ASSERT_NE(whitelist, nullptr);
  EXPECT_EQ(whitelist->Count(), 0);
  const std::string text = log.Text();
  EXPECT_NE(text.find("[Whitelist] Invalid host pattern 'localhost': security validation failed for host "
                      "'localhost': localhost is not allowed"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[Whitelist] Invalid host pattern 'metadata': "), std::string::npos) << text;

  auto mixed = build(R"(["[fe80::1]:22", "[2001:db8::1]:22", "/(a+)+/"])", corpDNS());
  ASSERT_NE(mixed, nullptr);
  EXPECT_EQ(mixed->Count(), 1);
}

TEST(Whitelist, EmptyListsAndMalformedText) {
  // Empty text, an empty array and JSON null all give an empty list, not an error. Anything that
  // is not an array of strings fails with the JSON-parse prefix.
  for (const char* empty : {"", "[]", "null"}) {
    auto whitelist = Whitelist::NewWhitelist(empty);
    ASSERT_TRUE(whitelist.ok()) << empty;
    EXPECT_EQ((*whitelist)->Count(), 0);
  }
  for (const char* bad : {"{", "\"db.corp\"", "[1]", "[\"a\", null]", "{\"a\": 1}"}) {
    auto whitelist = Whitelist::NewWhitelist(bad);
    ASSERT_FALSE(whitelist.ok()) << bad;
    EXPECT_TRUE(whitelist.error().Text().starts_with("failed to parse allowed hosts JSON: ")) << whitelist.error();
  }
}

// Matching ignores case, and the log shows the target in lower case. Only the first matching entry
// is reported, so 'db.corp', listed second, never appears.
TEST(Whitelist, FirstMatchingEntryIsLoggedAndNoEntryDenies) {
  corvane::testing::CapturedLog log(/*debug=*/true);
  auto whitelist = build(R"(["*.corp", "db.corp"])", corpDNS());
  ASSERT_NE(whitelist, nullptr);
  EXPECT_TRUE(isAllowed(*whitelist, "DB.corp:1"));
  EXPECT_FALSE(isAllowed(*whitelist, "db.example:1"));
  const std::string text = log.Text();
  EXPECT_NE(text.find("[Whitelist] Host 'db.corp:1' matched pattern '*.corp'"), std::string::npos) << text;
  EXPECT_EQ(text.find("matched pattern 'db.corp'"), std::string::npos) << text;
  EXPECT_NE(text.find("[Whitelist] Host 'db.example:1' not in whitelist"), std::string::npos) << text;

  auto empty = build("[]", corpDNS());
  EXPECT_FALSE(isAllowed(*empty, "db.corp:1"));
  EXPECT_NE(log.Text().find("[Whitelist] No patterns configured, denying host: db.corp:1"), std::string::npos);
}

TEST(Whitelist, NamesAreResolvedOnlyWhenAnAddressEntryNeedsThem) {
  auto dns = corpDNS();
  auto names = build(R"(["*.corp", "db.corp"])", dns);
  EXPECT_TRUE(isAllowed(*names, "db.corp:1"));
  EXPECT_EQ(dns->lookups["db.corp"], 0);
  auto networks = build(R"(["*.example", "10.0.0.0/8"])", dns);
  EXPECT_TRUE(isAllowed(*networks, "db.corp:1"));
  EXPECT_EQ(dns->lookups["db.corp"], 1);
}

TEST(Whitelist, DecisionPermitsOnlyTheAddressesItCovers) {
  const struct {
    const char* allowlist;
    const char* target;
    std::vector<std::string> addresses;
    bool allowed;
    std::vector<std::string> permitted;
  } cases[] = {
      // A name entry covers whatever the name resolved to.
      {R"(["*.corp"])", "dual.corp:80", {"192.168.1.1", "10.1.2.3"}, true, {"192.168.1.1", "10.1.2.3"}},
      // A network entry covers only its own addresses of the answer.
      {R"(["10.0.0.0/8"])", "dual.corp:80", {"192.168.1.1", "10.1.2.3"}, true, {"10.1.2.3"}},
      {R"(["10.0.0.0/8", "192.168.1.1"])",
       "dual.corp:80",
       {"192.168.1.1", "10.1.2.3"},
       true,
       {"192.168.1.1", "10.1.2.3"}},
      {R"(["10.0.0.0/8", "dual.corp"])",
       "dual.corp:80",
       {"192.168.1.1", "10.1.2.3"},
       true,
       {"192.168.1.1", "10.1.2.3"}},
      {R"(["10.0.0.0/8"])", "db.corp:80", {"169.254.169.254"}, false, {}},
      {R"(["10.0.0.0/8:22"])", "db.corp:80", {"10.1.2.3"}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.allowlist) + " " + c.target);
    auto whitelist = build(c.allowlist, corpDNS());
    std::vector<ip::address> addresses;
    for (const auto& a : c.addresses) addresses.push_back(ip::make_address(a));
    const Decision decision = whitelist->Decide(c.target, addresses);
    EXPECT_EQ(decision.allowed, c.allowed);
    std::vector<std::string> permitted;
    for (const auto& a : decision.permitted) permitted.push_back(a.to_string());
    EXPECT_EQ(permitted, c.permitted);
  }
}

}  // namespace
}  // namespace corvane::sessionproxy
