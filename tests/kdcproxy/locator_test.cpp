/*
 * Exercises how a realm is turned into a KDC address: FirstSrvRecord's pick among service records
 * given an injected random draw, SrvCandidates' list of query names, and KdcLocator::Resolve run
 * to completion on an io_context. The fixture gives each locator a FakeDns, whose srv map answers
 * lookups and whose srvBatches record what was asked. It also gives a KdcCache that reads a manual
 * clock so expiry can be stepped, a log callback that collects lines, and a random source that
 * returns 0. Cases that loop reassign cache_ and clear lines_ before building a locator, because
 * makeLocator copies cache_ into the options.
 */
#include "kdcproxy/kdc_locator.h"

#include <gtest/gtest.h>

#include "kdcproxy/fake_dns.h"
#include "kdcproxy/srv_record.h"
#include "testing/async.h"
#include "testing/manual_time_source.h"

namespace corvane::kdcproxy {
namespace {

using namespace std::chrono_literals;
using testing::FakeDns;

}  // namespace

// Lets gtest print a KdcAddress as host:port in failure messages; it sits in the same namespace as
// the type so lookup finds it.
void PrintTo(const KdcAddress& a, std::ostream* os) { *os << a.host << ":" << a.port; }

namespace {

TEST(FirstSrvRecord, LowestPriorityThenWeight) {
  // Fields are target, port, priority, weight; backup. has priority 20, so only the three
  // priority-10 records compete, and their weights 1 + 9 + 0 give the bound 10.
  const std::vector<SrvRecord> records = {
      {"backup.", 1, 20, 100}, {"light.", 2, 10, 1}, {"heavy.", 3, 10, 9}, {"zero.", 4, 10, 0}};
  // Weights 1, 9, 0 in answer order: draws 0 → light, 1..9 → heavy; zero is never first.
  const struct {
    uint32_t draw;
    std::string target;
  } cases[] = {{0, "light."}, {1, "heavy."}, {9, "heavy."}};
  for (const auto& c : cases) {
    uint32_t bound = 0;
    // The draw callback records the bound it was given and returns the case's draw, so each case
    // checks both which record the draw selects and the range it was drawn from.
    auto first = FirstSrvRecord(records, [&](uint32_t b) {
      bound = b;
      return c.draw;
    });
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->target, c.target) << c.draw;
    // The bound is the weight total of the winning priority group, 1 + 9 + 0 = 10, independent of
    // the draw.
    EXPECT_EQ(bound, 10U);
  }
}

// When every competing weight is zero no draw is made (the callback fails the test if called) and
// the first record in answer order wins; an empty list gives nullopt, also without a draw.
TEST(FirstSrvRecord, ZeroWeightsTakeTheFirstAndNoRecordsGiveNone) {
  auto never = [](uint32_t) -> uint32_t {
    ADD_FAILURE() << "no draw expected";
    return 0;
  };
  auto first = FirstSrvRecord({{"b.", 1, 5, 0}, {"a.", 2, 5, 0}}, never);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->target, "b.");
  EXPECT_EQ(FirstSrvRecord({}, never), std::nullopt);
}

TEST(SrvCandidates, OrderAndSearchDomain) {
  auto labels = [](const std::vector<SrvCandidate>& cs) {
    std::vector<std::string> out;
    for (const auto& c : cs) out.push_back(c.label + " " + c.service + " " + c.proto + " " + c.name);
    return out;
  };
  // EXAMPLE.COM contains a dot, so the search domain is not appended and only the three fixed
  // candidates come back, in this order.
  EXPECT_EQ(labels(SrvCandidates("EXAMPLE.COM", "corp.example")),
            (std::vector<std::string>{"_kerberos._tcp.EXAMPLE.COM kerberos tcp EXAMPLE.COM",
                                      "_kerberos._tcp.dc._msdcs.EXAMPLE.COM kerberos tcp dc._msdcs.EXAMPLE.COM",
                                      "_ldap._tcp.dc._msdcs.EXAMPLE.COM ldap tcp dc._msdcs.EXAMPLE.COM"}));
  // A single-label realm gains a fourth candidate: the realm with the search domain appended; with
  // an empty search domain only the three fixed ones remain.
  EXPECT_EQ(labels(SrvCandidates("CORP", "corp.example")).back(),
            "_kerberos._tcp.CORP.corp.example kerberos tcp CORP.corp.example");
  EXPECT_EQ(SrvCandidates("CORP", "").size(), 3U);
}

class LocatorTest : public ::testing::Test {
 protected:
  // Whatever options are passed, dns, cache, log and random are overwritten with the fixture's;
  // only hostName is kept if set, defaulting to "agent".
  KdcLocator makeLocator(KdcLocator::Options extra = {}) {
    extra.dns = dns_;
    extra.cache = cache_;
    extra.log = [this](std::string_view line) { lines_.emplace_back(line); };
    extra.random = [](uint32_t) { return 0U; };
    if (!extra.hostName) extra.hostName = [] { return std::string("agent"); };
    return KdcLocator(std::move(extra));
  }

  // Runs the coroutine on io_ until it finishes and returns its result; each call gets a new
  // CancelScope.
  Result<KdcAddress> resolve(KdcLocator& locator, const std::string& realm) {
    return corvane::testing::RunCoroutine<Result<KdcAddress>>(
        io_, [&]() { return locator.Resolve(CancelScope::New(), realm); });
  }

  asio::io_context io_;
  std::shared_ptr<FakeDns> dns_ = std::make_shared<FakeDns>();
  std::shared_ptr<corvane::testing::ManualTimeSource> clock_ = corvane::testing::ManualTimeSource::New();
  std::shared_ptr<KdcCache> cache_ = std::make_shared<KdcCache>(clock_);
  std::vector<std::string> lines_;
};

TEST_F(LocatorTest, TheFirstCandidateWithRecordsWins) {
  // Each case lists the SRV answers by query name, the expected address and the query named in the
  // log. Earlier candidates win over later ones; the target's trailing dot is dropped; an answer
  // from the ldap query gets port 88 instead of its 389, and a port of 0 also becomes 88.
  const struct {
    std::string name;
    std::map<std::string, std::vector<SrvRecord>> srv;
    KdcAddress want;
    std::string via;
  } cases[] = {
      {"kerberos",
       {{"_kerberos._tcp.R.TEST", {{"kdc1.r.test.", 1088, 1, 0}}},
        {"_kerberos._tcp.dc._msdcs.R.TEST", {{"dc.r.test.", 2088, 0, 0}}}},
       {"kdc1.r.test", 1088},
       "_kerberos._tcp.R.TEST"},
      {"msdcs_kerberos",
       {{"_kerberos._tcp.dc._msdcs.R.TEST", {{"dc.r.test.", 2088, 0, 0}}},
        {"_ldap._tcp.dc._msdcs.R.TEST", {{"ldap.r.test.", 389, 0, 0}}}},
       {"dc.r.test", 2088},
       "_kerberos._tcp.dc._msdcs.R.TEST"},
      {"ldap_locator_uses_88",
       {{"_ldap._tcp.dc._msdcs.R.TEST", {{"ldap.r.test.", 389, 0, 0}}}},
       {"ldap.r.test", 88},
       "_ldap._tcp.dc._msdcs.R.TEST"},
      {"port_zero_is_88",
       {{"_kerberos._tcp.R.TEST", {{"kdc.r.test", 0, 0, 0}}}},
       {"kdc.r.test", 88},
       "_kerberos._tcp.R.TEST"},
  };
  // A fresh cache and empty log per case make each resolve go to DNS and write exactly one line.
  for (const auto& c : cases) {
    dns_->srv = c.srv;
    cache_ = std::make_shared<KdcCache>(clock_);
    lines_.clear();
    auto locator = makeLocator();
    auto got = resolve(locator, "R.TEST");
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.name;
    ASSERT_EQ(lines_.size(), 1U) << c.name;
    EXPECT_EQ(lines_[0], fmt::format("[KKDCP] Resolved KDC via {}: {}:{}", c.via, c.want.host, c.want.port));
    // The winning address is stored in the cache under the realm.
    EXPECT_EQ(cache_->Get("R.TEST"), c.want) << c.name;
  }
}

// All three candidate names go to DNS as one batch rather than one query after another.
TEST_F(LocatorTest, AllCandidatesAreAskedInOneBatch) {
  auto locator = makeLocator();
  (void)resolve(locator, "R.TEST");
  ASSERT_EQ(dns_->srvBatches.size(), 1U);
  EXPECT_EQ(dns_->srvBatches[0].size(), 3U);
}

// With no records the realm itself is used on port 88 and cached for 30 s: at 29 s the cache
// answers without a new batch, and at exactly 30 s the entry has expired and a second batch goes
// out.
TEST_F(LocatorTest, NoRecordsFallBackToTheRealmForThirtySeconds) {
  auto locator = makeLocator();
  auto got = resolve(locator, "NONE.TEST");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (KdcAddress{"NONE.TEST", 88}));
  EXPECT_EQ(lines_.back(),
            "[KKDCP] All SRV lookups failed for \"NONE.TEST\", falling back to direct hostname on port 88");
  clock_->Advance(29s);
  auto again = resolve(locator, "NONE.TEST");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(lines_.back(), "[KKDCP] KDC cache hit for \"NONE.TEST\": NONE.TEST:88");
  EXPECT_EQ(dns_->srvBatches.size(), 1U);
  clock_->Advance(1s);
  (void)resolve(locator, "NONE.TEST");
  EXPECT_EQ(dns_->srvBatches.size(), 2U) << "expired after 30 s";
}

// An SRV result lives 300 s in the cache: still a hit at 299 s, a new batch at 300 s.
TEST_F(LocatorTest, ServiceRecordResultsAreCachedForFiveMinutes) {
  dns_->srv["_kerberos._tcp.R.TEST"] = {{"kdc.r.test.", 88, 0, 0}};
  auto locator = makeLocator();
  (void)resolve(locator, "R.TEST");
  clock_->Advance(299s);
  (void)resolve(locator, "R.TEST");
  EXPECT_EQ(dns_->srvBatches.size(), 1U);
  clock_->Advance(1s);
  (void)resolve(locator, "R.TEST");
  EXPECT_EQ(dns_->srvBatches.size(), 2U);
}

// The single-label realm CORP gets a fourth query whose domain comes from a name of this host. In
// case one it comes from the reverse lookup of 127.0.0.1. In case two that name, agent.local, has
// one dot, so the domain comes from the host name agent.site.example. In case three it comes from
// the reverse lookup of the forward address of "agent". In both reverse lists the second name is
// the one used, without its first label and trailing dot; with nothing to go on, only three
// queries are sent.
TEST_F(LocatorTest, SingleLabelRealmsAlsoTryTheSearchDomain) {
  const struct {
    std::string name;
    std::map<std::string, std::vector<std::string>> reverse;
    std::map<std::string, std::vector<std::string>> forward;
    std::string hostName;
    std::string wantLast;  // the fourth query, or "" for none
  } cases[] = {
      {"from_loopback_reverse",
       {{"127.0.0.1", {"localhost", "agent.corp.example.com."}}},
       {},
       "agent",
       "_kerberos._tcp.CORP.corp.example.com"},
      {"loopback_name_needs_two_dots",
       {{"127.0.0.1", {"agent.local"}}},
       {},
       "agent.site.example",
       "_kerberos._tcp.CORP.site.example"},
      {"from_host_addresses",
       {{"10.1.2.3", {"other.x.y", "agent.lab.example."}}},
       {{"agent", {"10.1.2.3"}}},
       "agent",
       "_kerberos._tcp.CORP.lab.example"},
      {"none", {}, {}, "agent", ""},
  };
  for (const auto& c : cases) {
    dns_->names = c.reverse;
    dns_->addresses = c.forward;
    dns_->srvBatches.clear();
    cache_ = std::make_shared<KdcCache>(clock_);
    const std::string host = c.hostName;
    auto locator = makeLocator({.hostName = [host] { return host; }});
    (void)resolve(locator, "CORP");
    ASSERT_EQ(dns_->srvBatches.size(), 1U) << c.name;
    const auto& batch = dns_->srvBatches[0];
    if (c.wantLast.empty()) {
      EXPECT_EQ(batch.size(), 3U) << c.name;
    } else {
      ASSERT_EQ(batch.size(), 4U) << c.name;
      EXPECT_EQ(batch[3], c.wantLast) << c.name;
    }
  }
}

// A resolver in the options replaces DNS entirely: its name is used with port 88 and its error is
// returned as is, no batch is sent, and neither result is cached.
TEST_F(LocatorTest, AReplacementResolverIsUsedAlone) {
  auto locator = makeLocator({.resolver = [](const std::string& realm) -> Result<std::string> {
    if (realm == "BAD") return Error::New("no such realm");
    return "kdc-of-" + realm;
  }});
  auto got = resolve(locator, "R.TEST");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (KdcAddress{"kdc-of-R.TEST", 88}));
  auto bad = resolve(locator, "BAD");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "no such realm");
  EXPECT_TRUE(dns_->srvBatches.empty());
  EXPECT_EQ(cache_->Size(), 0U);
}

// An empty realm fails before any lookup with this text.
TEST_F(LocatorTest, AnEmptyRealmIsAnError) {
  auto locator = makeLocator();
  auto got = resolve(locator, "");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "no target domain specified");
}

}  // namespace
}  // namespace corvane::kdcproxy
