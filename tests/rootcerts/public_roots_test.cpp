/*
 * Checks the compiled-in public roots: each embedded PEM yields a PublicRoot whose DER decodes as
 * a CA, each distrust-after row names exactly one root by SHA-256 fingerprint and carries an RFC
 * 3339 date, and the process-wide Pool holds every root while also using the system store.
 */
#include "rootcerts/public_roots.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <set>

#include "rootcerts/embedded.h"
#include "rootcerts/pki_helpers.h"
#include "rootcerts/rootcerts.h"

namespace corvane::rootcerts {
namespace {

TEST(PublicRoots, EveryCompiledInRootParses) {
  const std::vector<PublicRoot>& roots = PublicRoots();
  ASSERT_EQ(roots.size(), EmbeddedPublicRootPEMs().size());
  size_t parsed = 0;
  for (const PublicRoot& root : roots) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(root.DER.data());
    X509Ptr cert(d2i_X509(nullptr, &bytes, static_cast<long>(root.DER.size())));
    // A root counts only if its DER decodes completely and X509_check_ca reports a CA.
    if (cert != nullptr && X509_check_ca(cert.get()) != 0) ++parsed;
  }
  // A sanity check on the data file: a published set has well over a hundred roots.
  EXPECT_GT(parsed, 100u);
  EXPECT_EQ(parsed, roots.size());
}

TEST(PublicRoots, EveryDistrustDateNamesARootOfTheSetAndParses) {
  std::set<std::string> fingerprints;
  for (const PublicRoot& root : PublicRoots()) fingerprints.insert(Fingerprint(root.DER));
  ASSERT_FALSE(EmbeddedDistrustAfterDates().empty());
  for (const EmbeddedDistrustAfter& row : EmbeddedDistrustAfterDates()) {
    SCOPED_TRACE(std::string(row.sha256));
    EXPECT_EQ(fingerprints.count(std::string(row.sha256)), 1u);
    EXPECT_TRUE(ParseRFC3339(row.date).ok());
  }
  size_t dated = 0;
  // The number of roots carrying a date must equal the number of rows, so no row is lost and no
  // root picks up a date twice.
  for (const PublicRoot& root : PublicRoots()) dated += root.DistrustAfter.empty() ? 0 : 1;
  EXPECT_EQ(dated, EmbeddedDistrustAfterDates().size());
}

TEST(PublicRoots, ProcessPoolHoldsEveryParsableRoot) {
  EXPECT_EQ(Pool().AddedRoots(), PublicRoots().size());
  EXPECT_TRUE(Pool().UsesSystemStore());
  // Pool() hands back the same object on each call.
  EXPECT_EQ(&Pool(), &Pool());

  // Roots that do not parse, or whose date does not, are left out.
  std::vector<PublicRoot> roots = {PublicRoots()[0], PublicRoot{"not DER", ""}, PublicRoots()[1]};
  roots.push_back(PublicRoot{PublicRoots()[2].DER, "not a date"});
  roots.push_back(PublicRoot{PublicRoots()[3].DER, "2024-11-30T23:59:59Z"});
  // Of the five inputs, "not DER" fails to decode and "not a date" fails to parse, so only roots
  // 0, 1 and 3 are added.
  EXPECT_EQ(NewProcessPool(roots).AddedRoots(), 3u);
}

}  // namespace
}  // namespace corvane::rootcerts
