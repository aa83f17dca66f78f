// The Windows system store through CryptoAPI: a CA put into the "ROOT" store is trusted,
// an intermediate in the "CA" store completes chains to it, and other CAs are refused.

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "rootcerts/pki_helpers.h"
#include "rootcerts/trust_pool.h"
#include "testing/test_pki.h"
#include "testing/windows_system_cert.h"

namespace corvane::rootcerts {
namespace {

using namespace std::chrono_literals;
using corvane::testing::IssueTestCert;
using corvane::testing::ScopedSystemCert;
using corvane::testing::TestCert;
using testing::CertStack;
using testing::ParsePEM;
using testing::WholeSecondsAgo;

TestCert issue(const std::string& name, bool isCA, const TestCert* issuer) {
  return IssueTestCert({name, isCA, WholeSecondsAgo(1h), WholeSecondsAgo(-24h)}, issuer);
}

Error verify(const TrustPool& pool, const TestCert& leaf, const std::vector<std::string>& intermediates = {}) {
  X509Ptr cert = ParsePEM(leaf.cert);
  CertStack chain(intermediates);
  return pool.Verify(cert.get(), chain.get());
}

// Each case runs in a process of its own and puts its certificates into the store before
// it first reads it: a process may keep its first view of the "ROOT" store (Wine does).
TEST(WindowsSystemStore, TrustsTheRootStoreAndRefusesOtherAuthorities) {
  const TestCert trusted = issue("system-store test root", true, nullptr);
  const TestCert other = issue("system-store other root", true, nullptr);
  const TestCert trustedLeaf = issue("trusted leaf", false, &trusted);
  const TestCert otherLeaf = issue("other leaf", false, &other);

  ScopedSystemCert root(L"ROOT", trusted.cert);
  ASSERT_TRUE(root.Added());
  const TrustPool pool = TrustPool::System();
  EXPECT_FALSE(verify(pool, trustedLeaf)) << verify(pool, trustedLeaf);
  EXPECT_TRUE(verify(pool, otherLeaf)) << "a leaf of a CA outside the store was trusted";
  EXPECT_FALSE(verify(pool.Clone(), trustedLeaf)) << "a copy lost the system store";
}

TEST(WindowsSystemStore, IntermediatesOfTheCAStoreCompleteChains) {
  const TestCert root = issue("system-store chain root", true, nullptr);
  const TestCert intermediate = issue("system-store intermediate", true, &root);
  const TestCert leaf = issue("leaf under the intermediate", false, &intermediate);

  ScopedSystemCert rootEntry(L"ROOT", root.cert);
  ASSERT_TRUE(rootEntry.Added());
  EXPECT_TRUE(verify(TrustPool::System(), leaf)) << "a chain without its intermediate was trusted";
  ScopedSystemCert intermediateEntry(L"CA", intermediate.cert);
  ASSERT_TRUE(intermediateEntry.Added());
  EXPECT_FALSE(verify(TrustPool::System(), leaf)) << verify(TrustPool::System(), leaf);
}

TEST(WindowsSystemStore, AnIntermediateAloneIsNoTrustAnchor) {
  const TestCert root = issue("system-store absent root", true, nullptr);
  const TestCert intermediate = issue("system-store lone intermediate", true, &root);
  const TestCert leaf = issue("leaf under the lone intermediate", false, &intermediate);

  ScopedSystemCert intermediateEntry(L"CA", intermediate.cert);
  ASSERT_TRUE(intermediateEntry.Added());
  EXPECT_TRUE(verify(TrustPool::System(), leaf));
}

}  // namespace
}  // namespace corvane::rootcerts
