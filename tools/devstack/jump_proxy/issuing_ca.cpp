/*
 * Wraps a CA certificate and its private key, loaded from PEM text or files, and issues leaf
 * certificates signed by them. Load parses both PEMs into the Keys held behind the class, checks
 * that the key matches the certificate and keeps a re-encoded PEM of the certificate. issue then
 * builds each new certificate around a fresh P-256 key, sets its serial, validity, names and
 * extensions, signs it with the CA key and returns certificate and key as PEM. Every OpenSSL
 * object is owned by a unique_ptr with its free function, so early error returns release whatever
 * was built so far.
 */
#include "jump_proxy/issuing_ca.h"

#include <fstream>
#include <sstream>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace corvane::devstack {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// Pops the oldest queued OpenSSL error for the message and clears the rest, so a later failure
// does not report this one; with an empty queue the text stays "unknown error".
Error openSslError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof(text));
  return Errorf("{}: {}", what, text);
}

BioPtr readBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
}

// Returns the whole content written to a memory BIO so far; used after a PEM write to take its
// text.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

Result<std::string> certPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  if (PEM_write_bio_X509(bio.get(), cert) != 1) return openSslError("encoding a certificate");
  return bioText(bio.get());
}

Result<std::string> keyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  if (PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return openSslError("encoding a key");
  }
  return bioText(bio.get());
}

// Builds one extension from its configuration text, such as "critical,CA:FALSE", with a context
// naming issuer and subject. It appends the extension at the end of cert's list and frees the
// built one, which the caller owns either way. Returns false on any failure.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A random positive 64-bit serial, as hexadecimal text and set on cert.
Result<std::string> setRandomSerial(X509* cert) {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) return openSslError("random serial");
  // Clearing the top bit keeps the 64-bit big-endian number, and so the serial, positive.
  bytes[0] &= 0x7F;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(bytes, sizeof(bytes), nullptr), BN_free);
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) == nullptr) {
    return openSslError("setting the serial");
  }
  char* hex = BN_bn2hex(bn.get());
  std::string text = hex != nullptr ? hex : "";
  OPENSSL_free(hex);
  return text;
}

}  // namespace

// Defined only here, so the header names no OpenSSL type; it holds the CA certificate and its
// private key.
struct IssuingCa::Keys {
  CertPtr cert{nullptr, X509_free};
  KeyPtr key{nullptr, EVP_PKEY_free};
};

IssuingCa::IssuingCa(std::string certPem, std::unique_ptr<Keys> keys)
    : certPem_(std::move(certPem)), keys_(std::move(keys)) {}

namespace {

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("cannot read {}", path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

Result<std::shared_ptr<const IssuingCa>> IssuingCa::LoadFiles(const std::string& certPath, const std::string& keyPath) {
  auto cert = readFile(certPath);
  if (!cert.ok()) return cert.error();
  auto key = readFile(keyPath);
  if (!key.ok()) return key.error();
  return Load(*cert, *key);
}

IssuingCa::~IssuingCa() = default;

Result<std::shared_ptr<const IssuingCa>> IssuingCa::Load(std::string_view certPemText, std::string_view keyPemText) {
  auto keys = std::make_unique<Keys>();
  auto certBio = readBio(certPemText);
  // Only the first certificate in certPemText is read.
  keys->cert.reset(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!keys->cert) return openSslError("reading the CA certificate");
  auto keyBio = readBio(keyPemText);
  keys->key.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!keys->key) return openSslError("reading the CA key");
  // Fails unless the key is the private half of the certificate's public key.
  if (X509_check_private_key(keys->cert.get(), keys->key.get()) != 1) {
    return openSslError("the CA key does not match the CA certificate");
  }
  // CertificatePem returns this re-encoding of the parsed certificate, not the input text.
  auto pem = certPem(keys->cert.get());
  if (!pem.ok()) return pem.error();
  return std::shared_ptr<const IssuingCa>(new IssuingCa(std::move(*pem), std::move(keys)));
}

Result<IssuedCertificate> IssuingCa::IssueClient(std::string_view commonName, Time now,
                                                 std::chrono::seconds validity) const {
  return issue(commonName, false, now, validity);
}

Result<IssuedCertificate> IssuingCa::IssueServer(Time now, std::chrono::seconds validity) const {
  return issue("localhost", true, now, validity);
}

Result<IssuedCertificate> IssuingCa::issue(std::string_view commonName, bool server, Time now,
                                           std::chrono::seconds validity) const {
  KeyPtr key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return openSslError("key generation");
  CertPtr cert(X509_new(), X509_free);
  // Version value 2 means X.509 v3, which the extensions below require.
  if (!cert || X509_set_version(cert.get(), 2) != 1) return openSslError("new certificate");
  auto serial = setRandomSerial(cert.get());
  if (!serial.ok()) return serial.error();
  // Example: now at Unix 1000 with a validity of 600s gives notBefore 940 and notAfter 1600. The
  // minute back lets peers whose clocks run slightly behind accept the certificate.
  const Time notAfter = Time::FromUnix(now.UnixSeconds() + validity.count());
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(now.UnixSeconds() - 60)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(notAfter.UnixSeconds())) == nullptr) {
    return openSslError("validity");
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::string cn(commonName);
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                 0) != 1) {
    return openSslError("common name");
  }
  X509* issuer = keys_->cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)) != 1 ||
      X509_set_pubkey(cert.get(), key.get()) != 1) {
    return openSslError("issuer and key");
  }
  const bool extensions =
      addExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE") &&
      addExtension(cert.get(), issuer, NID_key_usage, "critical,digitalSignature") &&
      addExtension(cert.get(), issuer, NID_ext_key_usage, server ? "serverAuth" : "clientAuth") &&
      (!server || addExtension(cert.get(), issuer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"));
  if (!extensions) return openSslError("extensions");
  if (X509_sign(cert.get(), keys_->key.get(), EVP_sha256()) <= 0) return openSslError("signing");
  auto certText = certPem(cert.get());
  if (!certText.ok()) return certText.error();
  auto keyText = keyPem(key.get());
  if (!keyText.ok()) return keyText.error();
  return IssuedCertificate{std::move(*certText), std::move(*keyText), notAfter, std::move(*serial)};
}

}  // namespace corvane::devstack
