// CryptoAPI's headers come first: OpenSSL's undo the names wincrypt.h defines over its own.
#include <windows.h>
// (wincrypt.h needs windows.h)
#include <wincrypt.h>

#include "testing/windows_system_cert.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace corvane::testing {

namespace {

// The DER form of the first certificate of the PEM text; empty if there is none.
std::string derOf(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return {};
  unsigned char* der = nullptr;
  const int size = i2d_X509(cert.get(), &der);
  std::string out = size > 0 ? std::string(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size)) : "";
  OPENSSL_free(der);
  return out;
}

}  // namespace

ScopedSystemCert::ScopedSystemCert(const wchar_t* storeName, const std::string& pem) {
  const std::string der = derOf(pem);
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, storeName);
  store_ = store;
  if (store == nullptr || der.empty()) return;
  const CERT_CONTEXT* added = nullptr;
  CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                   static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, &added);
  // Written through now, not when the store closes, so that readers see it.
  if (added != nullptr && !CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr)) {
    CertDeleteCertificateFromStore(added);
    added = nullptr;
  }
  added_ = added;
}

ScopedSystemCert::~ScopedSystemCert() {
  if (added_ != nullptr) CertDeleteCertificateFromStore(static_cast<const CERT_CONTEXT*>(added_));  // frees it
  if (store_ != nullptr) CertCloseStore(static_cast<HCERTSTORE>(store_), 0);
}

}  // namespace corvane::testing
