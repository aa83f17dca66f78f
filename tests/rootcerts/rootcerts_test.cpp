/*
 * Tests the jump proxy CA: parsing it from PEM with distinct errors for a missing block and for a
 * block that is no certificate, copying a base TrustPool and adding the CA to the copy, and the CA
 * files compiled in through the CORVANE_* file macros. Test certificates are valid from an hour
 * ago to a day ahead. Verify returns an Error that is false when the chain is accepted.
 */
#include "rootcerts/rootcerts.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <sstream>

#include "rootcerts/embedded.h"
#include "rootcerts/pki_helpers.h"
#include "testing/test_pki.h"

namespace corvane::rootcerts {
namespace {

using namespace std::chrono_literals;
using corvane::testing::IssueTestCert;
using corvane::testing::TestCert;
using testing::CertStack;
using testing::ParsePEM;
using testing::WholeSecondsAgo;

// Reads the file as raw bytes, so comparing it with compiled-in text is byte-exact.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ParseCACertificatePEM, ReportsWhatIsWrong) {
  const TestCert ca = IssueTestCert({"ca", true, WholeSecondsAgo(1h), WholeSecondsAgo(-24h)});
  const std::string notACertificate = "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::string pem;
    std::string error;  // "" for success; a text ending in ": " is a prefix
  };
  // A missing, unterminated or empty block gives the fixed text with no cause. A block whose bytes
  // are not a certificate gives the prefix plus a wrapped cause. Only the first block is read, so
  // a bad block ahead of a good certificate still fails.
  const Case cases[] = {
      {"empty", "", "failed to parse embedded CA certificate PEM"},
      {"no PEM block", "not a certificate", "failed to parse embedded CA certificate PEM"},
      {"unterminated block", "-----BEGIN CERTIFICATE-----\nAAECAwQF\n", "failed to parse embedded CA certificate PEM"},
      {"block of bytes that are no certificate", notACertificate, "failed to parse embedded CA certificate: "},
      {"a key is no certificate", ca.key, "failed to parse embedded CA certificate: "},
      {"certificate", ca.cert, ""},
      {"text around the certificate", "# comment\n" + ca.cert + "trailing words\n", ""},
      {"only the first block counts", notACertificate + ca.cert, "failed to parse embedded CA certificate: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<X509Ptr> cert = ParseCACertificatePEM(c.pem);
    if (c.error.empty()) {
      ASSERT_TRUE(cert.ok()) << cert.error();
      EXPECT_NE(cert->get(), nullptr);
    } else if (c.error.ends_with(": ")) {
      ASSERT_FALSE(cert.ok());
      EXPECT_TRUE(cert.error().Text().starts_with(c.error)) << cert.error();
      EXPECT_TRUE(cert.error().Unwrap()) << "the cause is kept";
      EXPECT_GT(cert.error().Text().size(), c.error.size());
    } else {
      ASSERT_FALSE(cert.ok());
      EXPECT_EQ(cert.error().Text(), c.error);
    }
  }
}

TEST(NewJumpProxyPool, CopiesTheBaseAndAddsTheCA) {
  const TestCert base = IssueTestCert({"base root", true, WholeSecondsAgo(1h), WholeSecondsAgo(-24h)});
  const TestCert ca = IssueTestCert({"jump proxy CA", true, WholeSecondsAgo(1h), WholeSecondsAgo(-24h)});
  TrustPool basePool;
  const X509Ptr baseCert = ParsePEM(base.cert);
  basePool.AddCert(baseCert.get());

  // The result is a new pool. Leaves of both the base root and the CA must verify against it,
  // while the base pool keeps trusting only its own root.
  Result<std::shared_ptr<const TrustPool>> pool = NewJumpProxyPool(basePool, ca.cert);
  ASSERT_TRUE(pool.ok()) << pool.error();
  const CertStack none({});
  for (const TestCert* issuer : {&base, &ca}) {
    const TestCert leaf = IssueTestCert({"leaf", false, WholeSecondsAgo(1h), WholeSecondsAgo(-24h)}, issuer);
    const X509Ptr leafCert = ParsePEM(leaf.cert);
    EXPECT_FALSE((*pool)->Verify(leafCert.get(), none.get()));
    // Text() is empty only when verification passed, so this is true only for the base root's
    // leaf.
    EXPECT_EQ(basePool.Verify(leafCert.get(), none.get()).Text().empty(), issuer == &base) << "base unchanged";
  }

  Result<std::shared_ptr<const TrustPool>> bad = NewJumpProxyPool(basePool, "garbage");
  ASSERT_FALSE(bad.ok());
  // A parse failure passes through with the parser's text unchanged.
  EXPECT_EQ(bad.error().Text(), "failed to parse embedded CA certificate PEM");
}

TEST(JumpProxyCA, IsTheConfiguredFile) { EXPECT_EQ(JumpProxyCAPEM(), readFile(CORVANE_JUMP_PROXY_CA_FILE)); }

TEST(JumpProxyCA, DevstackCAIsAnECCAWithItsKey) {
  // The devstack CA must be a CA per X509_check_ca, carry the expected common name and an EC key,
  // and come with a file holding a private key.
  Result<X509Ptr> ca = ParseCACertificatePEM(readFile(CORVANE_DEVSTACK_CA_CERT));
  ASSERT_TRUE(ca.ok()) << ca.error();
  EXPECT_EQ(X509_check_ca(ca->get()), 1);
  char name[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(ca->get()), NID_commonName, name, sizeof(name));
  EXPECT_STREQ(name, "Corvane Devstack Jump Proxy CA");
  EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(ca->get())), EVP_PKEY_EC);
  EXPECT_NE(readFile(CORVANE_DEVSTACK_CA_KEY).find("PRIVATE KEY"), std::string::npos);
}

TEST(GetCACertPoolWithSystemCAs, IsOneIndependentCopyOfThePoolPlusTheCA) {
  // Two calls return the same shared pool. It is separate from the process Pool and holds exactly
  // one more root, the jump proxy CA.
  Result<std::shared_ptr<const TrustPool>> first = GetCACertPoolWithSystemCAs();
  Result<std::shared_ptr<const TrustPool>> second = GetCACertPoolWithSystemCAs();
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->get(), second->get());
  EXPECT_NE(first->get(), &Pool());
  EXPECT_EQ((*first)->AddedRoots(), Pool().AddedRoots() + 1);
  EXPECT_TRUE((*first)->UsesSystemStore());

  // The rest needs the devstack key to have issued the compiled-in CA; a deployment CA cannot be
  // signed for here.
  if (JumpProxyCAPEM() != readFile(CORVANE_DEVSTACK_CA_CERT)) GTEST_SKIP() << "a deployment CA is compiled in";
  // A server certificate issued from the development CA's key, as the devstack issues them.
  const TestCert devCA{readFile(CORVANE_DEVSTACK_CA_CERT), readFile(CORVANE_DEVSTACK_CA_KEY)};
  const TestCert leaf = IssueTestCert({"localhost", false, WholeSecondsAgo(1h), WholeSecondsAgo(-24h)}, &devCA);
  const X509Ptr leafCert = ParsePEM(leaf.cert);
  const CertStack none({});
  EXPECT_FALSE((*first)->Verify(leafCert.get(), none.get()));
  // Verify returning an error here shows that adding the CA changed only the copy.
  EXPECT_TRUE(Pool().Verify(leafCert.get(), none.get())) << "the process pool is not changed";
}

}  // namespace
}  // namespace corvane::rootcerts
