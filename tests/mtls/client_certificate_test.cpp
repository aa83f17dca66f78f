/*
 * Checks that ClientCertificate::FromPEM accepts a PEM certificate with its own key, including
 * when the CA follows the leaf in the chain. It also checks the exact error text for a key
 * belonging to another certificate, for input with no PEM data, and for an empty key. All PEM
 * material comes from the shared test PKI.
 */
#include "mtls/client_certificate.h"

#include <gtest/gtest.h>

#include "testing/test_pki.h"

namespace corvane::mtls {
namespace {

TEST(ClientCertificate, LoadsAMatchingPairAndRefusesOthers) {
  const auto& pki = testing::GetTestPki();
  struct Case {
    const char* name;
    std::string certificate;
    std::string key;
    std::string wantError;  // empty: loads
  };
  const Case cases[] = {
      {"matching pair", pki.clientCert, pki.clientKey, ""},
      {"chain with its CA after the leaf", pki.clientCert + pki.caCert, pki.clientKey, ""},
      {"key of another certificate", pki.clientCert, pki.serverKey, "private key does not match public key"},
      {"no certificate", "not a certificate", pki.clientKey, "failed to find any PEM data in certificate input"},
      {"no key", pki.clientCert, "", "failed to find any PEM data in key input"},
  };
  for (const auto& c : cases) {
    auto loaded = ClientCertificate::FromPEM(c.certificate, c.key);
    // An empty wantError marks a case that must load. Otherwise the exact text is compared, but
    // only after the load is confirmed to have failed.
    if (c.wantError.empty()) {
      EXPECT_TRUE(loaded.ok()) << c.name << ": " << loaded.error();
    } else {
      EXPECT_FALSE(loaded.ok()) << c.name;
      if (!loaded.ok()) {
        EXPECT_EQ(loaded.error().Text(), c.wantError) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace corvane::mtls
