/*
 * Tests TrustPool. A root with a distrust-after date refuses any chain holding a certificate whose
 * NotBefore is later than the date, and a root it does not hold gives OpenSSL's issuer text. Clone
 * gives an independent pool that keeps dates and the system store link. ApplyTo makes an SSL_CTX
 * refuse during the handshake and report the text both on the connection and in a sink. System()
 * reads the store that SSL_CERT_FILE and SSL_CERT_DIR point to. Verify returns an Error that is
 * false on acceptance.
 */
#include "rootcerts/trust_pool.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/format.h"
#include "rootcerts/pki_helpers.h"
#include "testing/env_guard.h"
#include "testing/test_pki.h"

namespace corvane::rootcerts {
namespace {

using namespace std::chrono_literals;
using corvane::testing::IssueTestCert;
using corvane::testing::TestCert;
using corvane::testing::TestCertOptions;
using testing::CertStack;
using testing::ParsePEM;
using testing::WholeSecondsAgo;

// A root made ten days ago and a distrust-after date two days ago.
struct DistrustFixture {
  // Whole seconds, so the date compares exactly with certificate NotBefore times, which have no
  // fractions.
  std::chrono::system_clock::time_point distrustAfter = WholeSecondsAgo(48h);
  // The root is valid from ten days ago to ten days ahead, so its own validity never decides a
  // case.
  TestCert root = IssueTestCert({"distrusted root", true, WholeSecondsAgo(240h), WholeSecondsAgo(-240h)});

  // The caller picks NotBefore relative to the date, and expiry is a day ahead, so only the
  // distrust rule can refuse.
  TestCert issue(const std::string& name, bool isCA, std::chrono::system_clock::time_point notBefore,
                 const TestCert& issuer) const {
    return IssueTestCert({name, isCA, notBefore, WholeSecondsAgo(-24h)}, &issuer);
  }
  // Holds only the fixture's root. With withDate, the root is tied to distrustAfter. The parsed
  // certificate is released on return while the pool is used later, so the pool must keep its own
  // reference.
  TrustPool pool(bool withDate) const {
    TrustPool p;
    X509Ptr cert = ParsePEM(root.cert);
    if (withDate) {
      p.AddCertWithDistrustAfter(cert.get(), Time::FromSystem(distrustAfter));
    } else {
      p.AddCert(cert.get());
    }
    return p;
  }
  // The expected refusal quotes the date in RFC 3339 form.
  std::string refusal() const {
    return "certificate issued after distrust-after date " + Quote(FormatRFC3339(Time::FromSystem(distrustAfter)));
  }
};

TEST(TrustPool, DistrustAfterDateRefusesChainsWithACertificateIssuedLater) {
  const DistrustFixture f;
  struct Case {
    const char* name;
    std::chrono::seconds intermediateAfterDate;  // NotBefore relative to the date
    std::chrono::seconds leafAfterDate;
    bool withDate;
    bool accepted;
  };
  // The boundary is inclusive. A leaf with NotBefore equal to the date passes, and one second
  // later it is refused. An intermediate issued late refuses the chain too. Without a date, the
  // same late chain is accepted.
  const Case cases[] = {
      {"all issued before the date", -5h, -1h, true, true},
      {"leaf issued exactly at the date", -5h, 0s, true, true},
      {"leaf issued one second after the date", -5h, 1s, true, false},
      {"intermediate issued after the date", 1h, -1h, true, false},
      {"same chain without a date on the root", 1h, 1h, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For example, an offset of -5h makes the intermediate's NotBefore 53 hours ago, since the
    // date itself is 48 hours ago.
    const TestCert intermediate = f.issue("intermediate", true, f.distrustAfter + c.intermediateAfterDate, f.root);
    const TestCert leaf = f.issue("leaf", false, f.distrustAfter + c.leafAfterDate, intermediate);
    const TrustPool pool = f.pool(c.withDate);
    const X509Ptr leafCert = ParsePEM(leaf.cert);
    // The intermediate is passed as an untrusted chain member; only the root is in the pool.
    const CertStack chain({intermediate.cert});
    const Error err = pool.Verify(leafCert.get(), chain.get());
    if (c.accepted) {
      EXPECT_FALSE(err) << err;
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), f.refusal());
    }
  }
}

TEST(TrustPool, RefusesChainsToRootsItDoesNotHold) {
  const TestCert other = IssueTestCert({"other root", true, WholeSecondsAgo(1h), WholeSecondsAgo(-24h)});
  const TestCert leaf = IssueTestCert({"leaf", false, WholeSecondsAgo(1h), WholeSecondsAgo(-24h)}, &other);
  const DistrustFixture f;
  const X509Ptr leafCert = ParsePEM(leaf.cert);
  const CertStack none({});
  // An empty pool and a pool holding an unrelated root fail the same way, with the issuer lookup
  // text.
  EXPECT_EQ(TrustPool().Verify(leafCert.get(), none.get()).Text(), "unable to get local issuer certificate");
  EXPECT_EQ(f.pool(false).Verify(leafCert.get(), none.get()).Text(), "unable to get local issuer certificate");
}

TEST(TrustPool, CloneIsIndependentAndKeepsDates) {
  const DistrustFixture f;
  const TrustPool original = f.pool(true);
  // The root added to the copy must not appear in the original, which stays at one root.
  TrustPool copy = original.Clone();
  const TestCert extra = IssueTestCert({"extra root", true, WholeSecondsAgo(1h), WholeSecondsAgo(-24h)});
  const X509Ptr extraCert = ParsePEM(extra.cert);
  copy.AddCert(extraCert.get());
  EXPECT_EQ(original.AddedRoots(), 1u);
  EXPECT_EQ(copy.AddedRoots(), 2u);

  const TestCert extraLeaf = IssueTestCert({"leaf", false, WholeSecondsAgo(1h), WholeSecondsAgo(-24h)}, &extra);
  const X509Ptr extraLeafCert = ParsePEM(extraLeaf.cert);
  const CertStack none({});
  EXPECT_FALSE(copy.Verify(extraLeafCert.get(), none.get()));
  EXPECT_TRUE(original.Verify(extraLeafCert.get(), none.get()));

  const TestCert lateLeaf = f.issue("late leaf", false, f.distrustAfter + 1h, f.root);
  const X509Ptr lateLeafCert = ParsePEM(lateLeaf.cert);
  // The copy still refuses with the date text, so Clone carried the distrust-after date.
  EXPECT_EQ(copy.Verify(lateLeafCert.get(), none.get()).Text(), f.refusal());
}

// Runs a TLS handshake between two in-memory endpoints; true when it succeeded.
bool handshake(SSL* client, SSL* server) {
  BIO* clientBio = nullptr;
  BIO* serverBio = nullptr;
  // A buffer size of 0 selects the BIO pair's default size. Each side uses its one BIO for both
  // reading and writing, and SSL_set_bio passes ownership to the SSL object.
  BIO_new_bio_pair(&clientBio, 0, &serverBio, 0);
  SSL_set_bio(client, clientBio, clientBio);
  SSL_set_bio(server, serverBio, serverBio);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  // Both sides take a step each round until both report 1. The round limit ends an exchange that
  // makes no progress.
  for (int round = 0; round < 20; ++round) {
    const int c = SSL_do_handshake(client);
    const int s = SSL_do_handshake(server);
    if (c == 1 && s == 1) return true;
    const int ce = SSL_get_error(client, c);
    // Only a client failure other than waiting for data ends the loop early.
    if (c != 1 && ce != SSL_ERROR_WANT_READ && ce != SSL_ERROR_WANT_WRITE) return false;
  }
  return false;
}

TEST(TrustPool, AppliedToATLSContextRefusesWithTheTextOnConnectionAndSink) {
  const DistrustFixture f;
  // Issued an hour after the date straight from the root, so the handshake must be refused.
  const TestCert leaf = f.issue("localhost", false, f.distrustAfter + 1h, f.root);
  const TrustPool pool = f.pool(true);

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> serverCtx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  const X509Ptr leafCert = ParsePEM(leaf.cert);
  std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(BIO_new_mem_buf(leaf.key.data(), static_cast<int>(leaf.key.size())),
                                                   BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  ASSERT_EQ(SSL_CTX_use_certificate(serverCtx.get(), leafCert.get()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(serverCtx.get(), key.get()), 1);

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> clientCtx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  auto sink = std::make_shared<std::string>();
  // ApplyTo returns an Error that is false on success. The sink is shared, and verification writes
  // the refusal text into it.
  ASSERT_FALSE(pool.ApplyTo(clientCtx.get(), sink));

  std::unique_ptr<SSL, decltype(&SSL_free)> client(SSL_new(clientCtx.get()), SSL_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> server(SSL_new(serverCtx.get()), SSL_free);
  EXPECT_FALSE(handshake(client.get(), server.get()));
  // Clears the OpenSSL error queue the failed handshake left behind, so it cannot leak into later
  // calls on this thread.
  ERR_clear_error();
  EXPECT_EQ(RefusalOf(client.get()), f.refusal());
  EXPECT_EQ(*sink, f.refusal());

  // The same server with a certificate issued before the date is accepted.
  const TestCert goodLeaf = f.issue("localhost", false, f.distrustAfter - 1h, f.root);
  const X509Ptr goodCert = ParsePEM(goodLeaf.cert);
  std::unique_ptr<BIO, decltype(&BIO_free)> goodKeyBio(
      BIO_new_mem_buf(goodLeaf.key.data(), static_cast<int>(goodLeaf.key.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> goodKey(
      PEM_read_bio_PrivateKey(goodKeyBio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  // The server context is reused with a certificate from before the date. New SSL objects pick up
  // the replaced certificate and key.
  ASSERT_EQ(SSL_CTX_use_certificate(serverCtx.get(), goodCert.get()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(serverCtx.get(), goodKey.get()), 1);
  std::unique_ptr<SSL, decltype(&SSL_free)> client2(SSL_new(clientCtx.get()), SSL_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> server2(SSL_new(serverCtx.get()), SSL_free);
  EXPECT_TRUE(handshake(client2.get(), server2.get()));
  // An accepted connection reports an empty refusal.
  EXPECT_EQ(RefusalOf(client2.get()), "");
}

class SystemStore : public ::testing::Test {
 protected:
  // The directory name joins the process id and the test name, so concurrent test processes and
  // tests do not share files. TearDown removes the directory.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("rootcerts-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

// Windows has no such file: its system stores are checked in system_store_windows_test.
#ifndef _WIN32
TEST_F(SystemStore, HonoursSSLCertFile) {
  const TestCert root = IssueTestCert({"system root", true, WholeSecondsAgo(1h), WholeSecondsAgo(-24h)});
  const TestCert leaf = IssueTestCert({"leaf", false, WholeSecondsAgo(1h), WholeSecondsAgo(-24h)}, &root);
  const std::string bundle = (dir_ / "bundle.pem").string();
  std::ofstream(bundle) << root.cert;
  // SSL_CERT_DIR points at a directory that is never created, so the bundle file is the only
  // source of roots.
  corvane::testing::EnvGuard env({{"SSL_CERT_FILE", bundle}, {"SSL_CERT_DIR", (dir_ / "empty").string()}});

  const X509Ptr leafCert = ParsePEM(leaf.cert);
  const CertStack none({});
  const TrustPool system = TrustPool::System();
  EXPECT_TRUE(system.UsesSystemStore());
  // Roots read from the system store are not counted as added roots.
  EXPECT_EQ(system.AddedRoots(), 0u);
  EXPECT_FALSE(system.Verify(leafCert.get(), none.get()));
  // A copy keeps the link to the system store.
  EXPECT_FALSE(system.Clone().Verify(leafCert.get(), none.get()));
  // A plain TrustPool does not consult the system store, so it refuses the same leaf.
  EXPECT_TRUE(TrustPool().Verify(leafCert.get(), none.get()));
}
#endif

TEST_F(SystemStore, AnUnreadableStoreLeavesThePoolEmpty) {
  // Both variables point at paths that do not exist. System() still returns a usable pool that
  // trusts nothing until a root is added.
  corvane::testing::EnvGuard env(
      {{"SSL_CERT_FILE", (dir_ / "missing.pem").string()}, {"SSL_CERT_DIR", (dir_ / "missing").string()}});
  const TestCert root = IssueTestCert({"root", true, WholeSecondsAgo(1h), WholeSecondsAgo(-24h)});
  const TestCert leaf = IssueTestCert({"leaf", false, WholeSecondsAgo(1h), WholeSecondsAgo(-24h)}, &root);
  const X509Ptr leafCert = ParsePEM(leaf.cert);
  const CertStack none({});
  TrustPool system = TrustPool::System();
  EXPECT_EQ(system.Verify(leafCert.get(), none.get()).Text(), "unable to get local issuer certificate");
  const X509Ptr rootCert = ParsePEM(root.cert);
  // Roots added to a system pool work alongside the unreadable store.
  system.AddCert(rootCert.get());
  EXPECT_FALSE(system.Verify(leafCert.get(), none.get()));
}

}  // namespace
}  // namespace corvane::rootcerts
