#pragma once
// The operating system's trust store, loaded into an OpenSSL store: on Linux OpenSSL's
// default verify paths (so SSL_CERT_FILE and SSL_CERT_DIR apply), on Windows the
// certificates of the "ROOT" and "CA" system stores read through CryptoAPI.

#include <openssl/x509_vfy.h>

namespace corvane::rootcerts {

// Adds the system store's certificates to store; false when the store could not be read
// (store then holds whatever was added before the failure).
bool LoadSystemStore(X509_STORE* store);

}  // namespace corvane::rootcerts
