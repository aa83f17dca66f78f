// Which allowed target admits which request, and which pairs of targets overlap.

#include "permanent/target_match.h"

#include <gtest/gtest.h>

namespace corvane::permanent {
namespace {

// One row of the table below: an allowed target as host text and port text, a requested host and
// numeric port, and whether the request should be admitted.
struct MatchCase {
  AllowedTarget target;
  std::string host;
  int port;
  bool admitted;
};

TEST(TargetMatch, EveryRuleForm) {
  // Ports are compared as exact decimal text, so 05432 and " 5432" fail for 5432, while a "*" port
  // admits any port up to 65535. A /99 prefix on an IPv4 base or a non-address base admits
  // nothing, and an IPv4-mapped IPv6 address falls inside an IPv4 network.
  const MatchCase cases[] = {
      // "*" host: any host, names and addresses alike.
      {{"*", "*"}, "anything.example", 1, true},
      {{"*", "443"}, "10.9.8.7", 443, true},
      {{"*", "443"}, "10.9.8.7", 444, false},
      // Exact names, normalised on both sides.
      {{"db.corp.example", "5432"}, "db.corp.example", 5432, true},
      {{"DB.Corp.Example.", "5432"}, " db.corp.example\t", 5432, true},
      {{"db.corp.example", "5432"}, "DB.CORP.EXAMPLE.", 5432, true},
      {{"db.corp.example", "5432"}, "db2.corp.example", 5432, false},
      // Only one trailing dot is removed.
      {{"db.corp.example", "*"}, "db.corp.example..", 1, false},
      // Wildcard suffixes: below the domain only.
      {{"*.corp.example", "*"}, "db.corp.example", 5432, true},
      {{"*.corp.example", "*"}, "DB.Corp.Example.", 22, true},
      {{"*.corp.example", "*"}, "a.b.corp.example", 22, true},
      {{"*.corp.example", "*"}, "corp.example", 22, false},
      {{"*.corp.example", "*"}, "evilcorp.example", 22, false},
      // "*." normalises to "*".
      {{"*.", "*"}, "x.example", 22, true},
      // Networks: addresses inside, never names.
      {{"10.0.0.0/8", "22"}, "10.1.1.1", 22, true},
      {{"10.0.0.0/8", "22"}, "10.1.1.1", 23, false},
      {{"10.0.0.0/8", "22"}, "11.0.0.1", 22, false},
      {{"10.0.0.0/8", "22"}, "ten.corp.example", 22, false},
      {{"10.0.0.0/8", "22"}, "::ffff:10.1.1.1", 22, true},
      {{"fd00::/8", "*"}, "fd12::1", 80, true},
      {{"fd00::/8", "*"}, "fe80::1", 80, false},
      {{"10.0.0.0/99", "*"}, "10.1.1.1", 80, false},
      {{"not-a-network/8", "*"}, "10.1.1.1", 80, false},
      // Exact addresses match by text, and never a name.
      {{"192.0.2.7", "80"}, "192.0.2.7", 80, true},
      {{"192.0.2.7", "80"}, "host.example", 80, false},
      {{"192.0.2.7", "80"}, "192.0.2.8", 80, false},
      // Ports: exact decimal text or "*".
      {{"db.corp.example", "05432"}, "db.corp.example", 5432, false},
      {{"db.corp.example", " 5432"}, "db.corp.example", 5432, false},
      {{"db.corp.example", "*"}, "db.corp.example", 65535, true},
  };
  // Each row is checked twice, through TargetMatches and through IsTargetAllowed with a one-entry
  // list, so the two functions must agree on every rule form; the streamed text names the failing
  // row.
  for (const MatchCase& c : cases) {
    EXPECT_EQ(TargetMatches(c.target, c.host, c.port), c.admitted)
        << c.target.Host << ":" << c.target.Port << " for " << c.host << ":" << c.port;
    EXPECT_EQ(IsTargetAllowed({c.target}, c.host, c.port), c.admitted);
  }
}

// Entries are tried one at a time, so pg.db.example:443 is refused although its host matches the
// second entry and its port the first; an empty list refuses everything.
TEST(TargetMatch, ListsAreTriedInOrderAndEmptyAdmitsNothing) {
  EXPECT_FALSE(IsTargetAllowed({}, "db.corp.example", 5432));
  const std::vector<AllowedTarget> targets = {{"web.corp.example", "443"}, {"*.db.example", "5432"}};
  EXPECT_TRUE(IsTargetAllowed(targets, "web.corp.example", 443));
  EXPECT_TRUE(IsTargetAllowed(targets, "pg.db.example", 5432));
  EXPECT_FALSE(IsTargetAllowed(targets, "pg.db.example", 443));
}

// Leading and trailing spaces, tabs, CR and LF are trimmed, ASCII letters are lowered and a single
// trailing dot is removed, so "a.." keeps one dot.
TEST(TargetMatch, NormalisationTrimsLowersAndDropsOneDot) {
  EXPECT_EQ(NormalizeHostname(" \t\r\nDB.Corp.Example.\n"), "db.corp.example");
  EXPECT_EQ(NormalizeHostname("a.."), "a.");
  // Only ASCII letters are lowered.
  EXPECT_EQ(NormalizeHostname("\xC3\x84X"), "\xC3\x84x");
  // Empty input stays empty rather than failing.
  EXPECT_EQ(NormalizeHostname(""), "");
}

// Overlap compares the texts as written: a "*" host or port meets any value, a wildcard suffix is
// not expanded against names, and differences in letter case count.
TEST(TargetMatch, OverlapComparesTextsAsWritten) {
  struct OverlapCase {
    AllowedTarget a, b;
    bool overlap;
  };
  const OverlapCase cases[] = {
      {{"db.example", "22"}, {"db.example", "22"}, true},
      {{"db.example", "22"}, {"db.example", "*"}, true},
      {{"db.example", "22"}, {"db.example", "23"}, false},
      {{"*", "*"}, {"anything", "1"}, true},
      {{"x", "5"}, {"*", "6"}, false},
      {{"*.corp.example", "22"}, {"*.corp.example", "23"}, true},
      {{"*.corp.example", "22"}, {"*.other.example", "22"}, false},
      // No normalisation: these differ as texts.
      {{"DB.example", "22"}, {"db.example", "22"}, false},
      {{"*.corp.example", "22"}, {"db.corp.example", "22"}, false},
  };
  for (const OverlapCase& c : cases) {
    EXPECT_EQ(TargetsOverlap(c.a, c.b), c.overlap)
        << c.a.Host << ":" << c.a.Port << " vs " << c.b.Host << ":" << c.b.Port;
    // Overlap must be symmetric, so each pair is also checked in reverse order.
    EXPECT_EQ(TargetsOverlap(c.b, c.a), c.overlap);
  }
}

}  // namespace
}  // namespace corvane::permanent
