// CryptoAPI's headers come first: OpenSSL's undo the names wincrypt.h defines over its own.
#include <windows.h>
// (wincrypt.h needs windows.h)
#include <wincrypt.h>

#include "rootcerts/system_store.h"

#include <openssl/err.h>
#include <openssl/x509.h>

namespace corvane::rootcerts {

namespace {

// Adds every X.509 certificate of one system store ("ROOT": trust anchors, "CA":
// intermediates that help chains to them; OpenSSL still requires a chain to end at a
// self-signed root of the store). Certificates OpenSSL cannot parse are skipped, so one
// odd entry does not cost the rest.
bool addSystemStore(X509_STORE* store, const wchar_t* name) {
  HCERTSTORE system = CertOpenSystemStoreW(0, name);
  if (system == nullptr) return false;
  const CERT_CONTEXT* entry = nullptr;
  while ((entry = CertEnumCertificatesInStore(system, entry)) != nullptr) {
    if ((entry->dwCertEncodingType & X509_ASN_ENCODING) == 0) continue;
    const unsigned char* der = entry->pbCertEncoded;
    X509* cert = d2i_X509(nullptr, &der, static_cast<long>(entry->cbCertEncoded));
    if (cert == nullptr) continue;
    X509_STORE_add_cert(store, cert);  // a duplicate is refused harmlessly
    X509_free(cert);
  }
  CertCloseStore(system, 0);
  ERR_clear_error();
  return true;
}

}  // namespace

bool LoadSystemStore(X509_STORE* store) {
  const bool roots = addSystemStore(store, L"ROOT");
  const bool intermediates = addSystemStore(store, L"CA");
  return roots && intermediates;
}

}  // namespace corvane::rootcerts
