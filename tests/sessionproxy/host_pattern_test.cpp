/*
 * Checks ParseHostPattern on allowlist entries: how each is classified, normalised and given a
 * port, which entries are refused with which message, the regex safety rules, and network
 * containment across IPv4 and IPv4-mapped IPv6. It also checks how SplitTarget divides a target
 * into host and port. Entries are trimmed and lowercased. A bracketed or bare IPv6 literal, a CIDR
 * network, a *. wildcard, a /regex/ and a plain name each take their own path, and a trailing
 * :port may follow any of them.
 */
#include "sessionproxy/host_pattern.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace corvane::sessionproxy {
namespace {

namespace ip = boost::asio::ip;

// Test-side classification of a parsed pattern by which of its fields are set.
enum class Kind { kRegex, kNetwork, kAddress, kWildcard, kExact };

// Tests fields in priority order: network, then single address, then wildcard suffix. Whatever
// remains holds a regex. It counts as exact only when the compiled pattern is anchored at both
// ends and the entry was not written between slashes, so /^db[0-9]+\.corp$/ still counts as a
// regex.
Kind kindOf(const HostPattern& p) {
  if (p.ipNet) return Kind::kNetwork;
  if (p.ip) return Kind::kAddress;
  if (!p.suffix.empty()) return Kind::kWildcard;
  return p.regex && p.regex->pattern().starts_with("^") && p.regex->pattern().ends_with("$") &&
                 !p.original.starts_with("/")
             ? Kind::kExact
             : Kind::kRegex;
}

TEST(HostPattern, AcceptedEntriesByKindWithTheirPorts) {
  // original is the entry after trimming and lowercasing, so "  Example.ORG:443 " keeps its port
  // but loses its blanks and case. A service name such as https resolves to 443, :0 is a real port
  // of zero, and a bare trailing colon gives no port while staying in original.
  const struct {
    const char* entry;
    Kind kind;
    std::string original;
    int port;  // -1: no port
  } cases[] = {
      {"example.org", Kind::kExact, "example.org", -1},
      {"  Example.ORG:443 ", Kind::kExact, "example.org:443", 443},
      {"db.corp:https", Kind::kExact, "db.corp:https", 443},  // a service name of every system
      {"*.example.org", Kind::kWildcard, "*.example.org", -1},
      {"*.example.org:8443", Kind::kWildcard, "*.example.org:8443", 8443},
      {"*.localhost", Kind::kWildcard, "*.localhost", -1},
      {"10.0.0.0/8", Kind::kNetwork, "10.0.0.0/8", -1},
      {"10.1.2.3/8:22", Kind::kNetwork, "10.1.2.3/8:22", 22},
      {"0.0.0.0/0", Kind::kNetwork, "0.0.0.0/0", -1},
      {"[2001:db8::/32]:443", Kind::kNetwork, "[2001:db8::/32]:443", 443},
      {"10.1.2.3", Kind::kAddress, "10.1.2.3", -1},
      {"10.1.2.3:5432", Kind::kAddress, "10.1.2.3:5432", 5432},
      {"[2001:db8::1]:22", Kind::kAddress, "[2001:db8::1]:22", 22},
      {"[2001:db8::1]", Kind::kAddress, "[2001:db8::1]", -1},
      {"2001:db8::1", Kind::kAddress, "2001:db8::1", -1},
      {"/^db[0-9]+\\.corp$/", Kind::kRegex, "/^db[0-9]+\\.corp$/", -1},
      {"/corp/:80", Kind::kRegex, "/corp/:80", 80},
      {"web-1.example.org:0", Kind::kExact, "web-1.example.org:0", 0},
      {"db.corp:", Kind::kExact, "db.corp:", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto got = ParseHostPattern(c.entry);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(kindOf(*got), c.kind);
    EXPECT_EQ(got->original, c.original);
    // isIP is true for address and network entries and false for names, wildcards and regexes.
    EXPECT_EQ(got->isIP, c.kind == Kind::kNetwork || c.kind == Kind::kAddress);
    EXPECT_EQ(got->hasPort, c.port >= 0);
    if (c.port >= 0) {
      EXPECT_EQ(got->port, c.port);
    }
  }
  auto wildcard = ParseHostPattern("*.example.org");
  ASSERT_TRUE(wildcard.ok());
  EXPECT_EQ(wildcard->suffix, ".example.org");
  // A plain name becomes an anchored regex with its characters taken literally, so + matches only
  // a plus sign and a longer name sharing the prefix fails.
  auto exact = ParseHostPattern("a+b.example.org");
  ASSERT_TRUE(exact.ok());
  EXPECT_TRUE(re2::RE2::FullMatch("a+b.example.org", *exact->regex)) << "metacharacters stand for themselves";
  EXPECT_FALSE(re2::RE2::PartialMatch("aab.example.org", *exact->regex));
  EXPECT_FALSE(re2::RE2::PartialMatch("a+b.example.org.evil", *exact->regex)) << "an exact name is anchored";
}

TEST(HostPattern, RefusedEntriesSayWhy) {
  // 101 characters, one over the 100 limit; the message quotes only the first 50.
  const std::string longExpression(101, 'a');
  const struct {
    std::string entry;
    std::string error;
  } cases[] = {
      {"", "empty host"},
      {"   ", "empty host"},
      {"[2001:db8::1", "invalid IPv6 format [2001:db8::1"},
      {"[fe80::1]:22",
       "security validation failed for host 'fe80::1': link-local addresses are not allowed, includes "
       "metadata service"},
      {"localhost", "security validation failed for host 'localhost': localhost is not allowed"},
      {"LOCALHOST:80", "security validation failed for host 'localhost': localhost is not allowed"},
      {"127.0.0.1", "security validation failed for host '127.0.0.1': loopback addresses are not allowed"},
      {"127.0.0.0/8", "security validation failed for host '127.0.0.0/8': loopback addresses are not allowed"},
      {"127.evil.example",
       "security validation failed for host '127.evil.example': loopback addresses are not allowed"},
      {"[::1]:22", "security validation failed for host '::1': loopback addresses are not allowed"},
      {"::ffff:127.0.0.1",
       "security validation failed for host '::ffff:127.0.0.1': loopback addresses are not allowed"},
      {"0.0.0.0", "security validation failed for host '0.0.0.0': unspecified addresses are not allowed"},
      {"[::]", "security validation failed for host '::': unspecified addresses are not allowed"},
      {"169.254.169.254",
       "security validation failed for host '169.254.169.254': link-local addresses are not "
       "allowed, includes metadata service"},
      {"224.0.0.5",
       "security validation failed for host '224.0.0.5': link-local addresses are not allowed, includes "
       "metadata service"},
      {"ff02::1",
       "security validation failed for host 'ff02::1': link-local addresses are not allowed, includes "
       "metadata service"},
      {"239.1.1.1", "security validation failed for host '239.1.1.1': multicast addresses are not allowed"},
      {"ff05::2", "security validation failed for host 'ff05::2': multicast addresses are not allowed"},
      {"metadata", "security validation failed for host 'metadata': cloud metadata service is not allowed"},
      {"metadata.google.internal:80",
       "security validation failed for host 'metadata.google.internal': cloud metadata service is not allowed"},
      {"169.254.0.0/16", "security validation failed for host '169.254.0.0/16': cloud metadata service is not allowed"},
      {"db.corp:notaservice", "invalid port: unknown port tcp/notaservice"},
      {"db.corp:70000", "invalid port: address 70000: invalid port"},
      {"/" + longExpression + "/", "regex pattern too long, max 100 chars, got \"" + std::string(50, 'a') + "\""},
      {"/(a+)+/", "unsafe regex pattern: nested quantifiers detected (potential ReDoS)"},
      {"/(a|b|c|d|e)*/", "unsafe regex pattern: complex alternation with quantifiers detected (potential ReDoS)"},
      {"/a+b+c+d+e+f+/", "unsafe regex pattern: too many repetition operators (6 found, max 5)"},
      {"/(a)\\1/", "unsafe regex pattern: backreferences not allowed"},
      {"10.0.0.0/33", "invalid CIDR: invalid CIDR address: 10.0.0.0/33"},
      {"db/corp", "invalid CIDR: invalid CIDR address: db/corp"},
      {"10.0.0.0/", "invalid CIDR: invalid CIDR address: 10.0.0.0/"},
  };
  for (const auto& c : cases) {
    auto got = ParseHostPattern(c.entry);
    ASSERT_FALSE(got.ok()) << c.entry;
    EXPECT_EQ(got.error().Text(), c.error) << c.entry;
  }
  // An expression that passes the safety checks but does not compile is refused; only the message
  // prefix is fixed.
  auto invalid = ParseHostPattern("/[a-/");
  ASSERT_FALSE(invalid.ok());
  EXPECT_TRUE(invalid.error().Text().starts_with("invalid regex: ")) << invalid.error();
}

// The cases mark each limit. One quantified group is fine, but a quantified group whose body is
// itself quantified is not. Up to four alternatives may be quantified, but five may not. Five
// repetition operators pass and six fail. A backslash digit is a backreference only from 1 to 9,
// so \0 passes.
TEST(HostPattern, RegexSafetyChecksInOrder) {
  const struct {
    const char* expression;
    const char* error;
  } cases[] = {
      {"^db[0-9]+\\.corp$", ""},
      {"(ab)+", ""},
      {"(a|b|c|d)+", ""},
      {"(a|b|c|d|e)", ""},
      {"a+b+c+d+e+", ""},
      {"(a*)*", "nested quantifiers detected (potential ReDoS)"},
      {"(a|b|c|d|e)+", "complex alternation with quantifiers detected (potential ReDoS)"},
      {"a*b*c*d*e*f*", "too many repetition operators (6 found, max 5)"},
      {"(x)\\9", "backreferences not allowed"},
      {"\\0", ""},
  };
  for (const auto& c : cases) {
    // An empty Error tests false, so an expression that passes compares as the empty string.
    const Error err = ValidateRegexSafety(c.expression);
    EXPECT_EQ(err ? err.Text() : "", c.error) << c.expression;
  }
}

TEST(HostPattern, NetworksContainTheirAddressesInEitherForm) {
  const struct {
    const char* network;
    const char* address;
    bool contained;
  } cases[] = {
      {"10.0.0.0/8", "10.1.2.3", true},        {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true}, {"10.1.2.3/32", "10.1.2.3", true},
      {"10.1.2.3/32", "10.1.2.4", false},      {"0.0.0.0/0", "192.168.1.1", true},
      {"0.0.0.0/0", "2001:db8::1", false},     {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false}, {"10.0.0.0/12", "10.15.255.255", true},
      {"10.0.0.0/12", "10.16.0.0", false},
  };
  for (const auto& c : cases) {
    auto pattern = ParseHostPattern(c.network);
    ASSERT_TRUE(pattern.ok() && pattern->ipNet) << c.network;
    EXPECT_EQ(pattern->ipNet->Contains(ip::make_address(c.address)), c.contained) << c.network << " " << c.address;
  }
}

// The host is lowercased and unbracketed. A port that is missing or not a known service becomes 0.
// An unbracketed IPv6 literal is kept whole, not split at its last colon.
TEST(HostPattern, TargetsSplitWithTheBracketConvention) {
  const struct {
    const char* target;
    const char* host;
    int port;
  } cases[] = {
      {"DB.Corp:5432", "db.corp", 5432}, {"[2001:db8::1]:22", "2001:db8::1", 22}, {"db.corp", "db.corp", 0},
      {"db.corp:https", "db.corp", 443}, {"db.corp:nonsense", "db.corp", 0},      {"2001:db8::1", "2001:db8::1", 0},
  };
  for (const auto& c : cases) {
    const Target got = SplitTarget(c.target);
    EXPECT_EQ(got.host, c.host) << c.target;
    EXPECT_EQ(got.port, c.port) << c.target;
  }
}

}  // namespace
}  // namespace corvane::sessionproxy
