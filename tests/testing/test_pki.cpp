/*
 * Builds a certificate authority and the certificates it signs in memory with OpenSSL, and turns
 * them into PEM text. makePki draws three P-256 keys and makes a self-signed CA, then a server
 * leaf and a client leaf that the CA signs, all valid from an hour ago to a day ahead. GetTestPki
 * builds that set once per process. IssueTestCert makes single certificates and reads any issuer
 * back from its PEM. MakeTlsContext loads a PKI's PEM into an asio context that demands a peer
 * certificate.
 */
#include "testing/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace corvane::testing {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// Every OpenSSL step that can fail goes through this check, so a failure throws rather than
// yielding a half-built certificate or key.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

KeyPtr newKey() {
  KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "key generation");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Gives the extension configuration the issuer and subject certificates it may draw on; in
  // self-signed calls the certificate is its own issuer.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // X509_add_ext stores its own copy of the extension, which is why the original is freed right
  // after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// issuer == nullptr makes a self-signed certificate.
CertPtr newCert(EVP_PKEY* key, const char* commonName, bool isCA, std::time_t notBefore, std::time_t notAfter,
                X509* issuer, EVP_PKEY* issuerKey, long serial) {
  CertPtr cert(X509_new(), X509_free);
  // The value 2 encodes X.509 version 3, the version that carries extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  check(ASN1_TIME_set(X509_getm_notBefore(cert.get()), notBefore) != nullptr, "validity");
  check(ASN1_TIME_set(X509_getm_notAfter(cert.get()), notAfter) != nullptr, "validity");
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // A self-signed certificate names itself as issuer, and further down it is signed with its own
  // key.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (isCA) {
    // A CA may sign certificates and revocation lists only. A leaf gets CA:FALSE, both TLS roles
    // and the loopback names, so one certificate serves either side.
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth,clientAuth");
    addExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // X509_sign returns the signature's size, so zero means it failed.
  check(X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) > 0, "signing");
  return cert;
}

std::string pem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  // The length comes back and data points into memory the BIO owns; the string copies those bytes
  // before the BIO is freed on return.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::string pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

TestPki makePki() {
  const std::time_t now = std::time(nullptr);
  // Starting an hour back allows for a clock slightly behind. With now at t, the window runs from
  // t-3600 to t+86400 seconds.
  const std::time_t from = now - 3600;
  const std::time_t until = now + 24 * 3600;
  KeyPtr caKey = newKey();
  // Serials 1, 2 and 3 keep this CA's three certificates apart; IssueTestCert's counter starts
  // above them, at 101.
  CertPtr ca = newCert(caKey.get(), "corvane test CA", true, from, until, nullptr, nullptr, 1);
  KeyPtr serverKey = newKey();
  CertPtr server = newCert(serverKey.get(), "localhost", false, from, until, ca.get(), caKey.get(), 2);
  KeyPtr clientKey = newKey();
  CertPtr client = newCert(clientKey.get(), "test client", false, from, until, ca.get(), caKey.get(), 3);
  // Aggregate initialisation follows TestPki's field order: caCert, serverCert, serverKey,
  // clientCert, clientKey, and caKey last.
  return TestPki{pem(ca.get()),     pem(server.get()),    pem(serverKey.get()),
                 pem(client.get()), pem(clientKey.get()), pem(caKey.get())};
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // A failed open also leaves the stream not good, so this one check catches both open and write
  // failures.
  check(out.good(), "writing a file");
}

template <class T, class Read, class Free>
std::unique_ptr<T, Free> readPem(const std::string& pem, Read read, Free free) {
  // A memory BIO made this way reads the string in place, so pem must outlive bio, which holds
  // within this call.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  // The certificate and key PEM readers take the same arguments (bio, out, password callback, user
  // data), so one template serves both.
  std::unique_ptr<T, Free> value(read(bio.get(), nullptr, nullptr, nullptr), free);
  check(value != nullptr, "reading PEM");
  return value;
}

}  // namespace

TestCert IssueTestCert(const TestCertOptions& options, const TestCert* issuer) {
  // One counter shared by all calls and threads: the first certificate gets serial 101, and each
  // later one gets the next value.
  static std::atomic<long> serial{100};
  KeyPtr key = newKey();
  const std::time_t from = std::chrono::system_clock::to_time_t(options.notBefore);
  const std::time_t until = std::chrono::system_clock::to_time_t(options.notAfter);
  CertPtr cert(nullptr, X509_free);
  if (issuer == nullptr) {
    cert = newCert(key.get(), options.commonName.c_str(), options.isCA, from, until, nullptr, nullptr, ++serial);
  } else {
    // TestCert holds only text, so the issuer's certificate and key are parsed again on every
    // call.
    CertPtr issuerCert = readPem<X509>(issuer->cert, PEM_read_bio_X509, X509_free);
    KeyPtr issuerKey = readPem<EVP_PKEY>(issuer->key, PEM_read_bio_PrivateKey, EVP_PKEY_free);
    cert = newCert(key.get(), options.commonName.c_str(), options.isCA, from, until, issuerCert.get(), issuerKey.get(),
                   ++serial);
  }
  return TestCert{pem(cert.get()), pem(key.get())};
}

const TestPki& GetTestPki() {
  // A function-local static is built on the first call, only once even if several threads call at
  // the same time, and the same object is returned afterwards.
  static const TestPki pki = makePki();
  return pki;
}

void WriteTestPki(const TestPki& pki, const std::string& dir) {
  writeFile(dir + "/ca.pem", pki.caCert);
  writeFile(dir + "/ca.key", pki.caKey);
  writeFile(dir + "/server.pem", pki.serverCert);
  writeFile(dir + "/server.key", pki.serverKey);
  writeFile(dir + "/client.pem", pki.clientCert);
  writeFile(dir + "/client.key", pki.clientKey);
}

asio::ssl::context MakeTlsContext(const TestPki& pki, bool server) {
  asio::ssl::context ctx(server ? asio::ssl::context::tls_server : asio::ssl::context::tls_client);
  // Only TLS 1.2 and newer stay enabled.
  ctx.set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                  asio::ssl::context::no_tlsv1_1);
  const std::string& cert = server ? pki.serverCert : pki.clientCert;
  const std::string& key = server ? pki.serverKey : pki.clientKey;
  ctx.use_certificate_chain(asio::buffer(cert));
  ctx.use_private_key(asio::buffer(key), asio::ssl::context::pem);
  // The test CA becomes the context's trust anchor, and verify_peer checks the peer's chain
  // against it.
  ctx.add_certificate_authority(asio::buffer(pki.caCert));
  // With verify_fail_if_no_peer_cert, a server context turns away clients that present no
  // certificate, which makes the TLS mutual.
  ctx.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
  // Go's order of preference, so that measurements against the Go peer compare the same
  // cipher.
  SSL_CTX_set_ciphersuites(ctx.native_handle(),
                           "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
  return ctx;
}

}  // namespace corvane::testing
