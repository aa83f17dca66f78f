/*
 * Parses a PEM certificate, private key and CA certificate with OpenSSL and reports facts about
 * them for tests. These are whether the certificate verifies against the CA for SSL-client use,
 * whether the key matches it and is EC, whether clientAuth is set, and its common name and
 * validity window.
 */
#include "certificate_check.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace corvane::devstack {

namespace {

// A unique_ptr whose stateless deleter calls the given OpenSSL free function.
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, decltype([](T* p) { Free(p); })>;

// The BIO reads text's bytes in place, so text must outlive it.
Owned<BIO, BIO_free_all> memory(const std::string& text) {
  return Owned<BIO, BIO_free_all>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

int64_t unixTime(const ASN1_TIME* t) {
  struct tm parts {};
  // A time that fails to convert reads as 0, the same as an unset field.
  if (ASN1_TIME_to_tm(t, &parts) != 1) return 0;
  return static_cast<int64_t>(timegm(&parts));
}

}  // namespace

CertificateFacts InspectCertificate(const std::string& certPem, const std::string& keyPem, const std::string& caPem) {
  CertificateFacts facts;
  auto certBio = memory(certPem);
  Owned<X509, X509_free> cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  auto caBio = memory(caPem);
  Owned<X509, X509_free> ca(PEM_read_bio_X509(caBio.get(), nullptr, nullptr, nullptr));
  auto keyBio = memory(keyPem);
  Owned<EVP_PKEY, EVP_PKEY_free> key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  // If either certificate fails to parse, every fact keeps its default; a missing key only leaves
  // keyMatches and ecKey false.
  if (!cert || !ca) return facts;

  Owned<X509_STORE, X509_STORE_free> store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), ca.get());
  Owned<X509_STORE_CTX, X509_STORE_CTX_free> ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), nullptr);
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT);
  facts.chainsToCa = X509_verify_cert(ctx.get()) == 1;
  facts.keyMatches = key && X509_check_private_key(cert.get(), key.get()) == 1;
  facts.ecKey = key && EVP_PKEY_base_id(key.get()) == EVP_PKEY_EC;
  facts.clientAuth = (X509_get_extended_key_usage(cert.get()) & XKU_SSL_CLIENT) != 0;
  char cn[256] = {};
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof(cn)) > 0) {
    facts.commonName = cn;
  }
  facts.notBefore = unixTime(X509_get0_notBefore(cert.get()));
  facts.notAfter = unixTime(X509_get0_notAfter(cert.get()));
  return facts;
}

}  // namespace corvane::devstack
