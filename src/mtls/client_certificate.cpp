/*
 * Turns PEM text into OpenSSL objects and installs them in a TLS context. FromPEM reads the first
 * certificate as the leaf, each further certificate into a chain stack, and then the private key,
 * and it rejects a key that does not match the leaf. The object owns all three and frees them in
 * its destructor. UseIn hands the leaf, the chain certificates and the key to an SSL_CTX, and
 * stops at the first one the context refuses.
 */
#include "mtls/client_certificate.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace corvane::mtls {

namespace {

// Takes the oldest queued OpenSSL error and then empties the rest of the queue, so later checks
// start clean. The given text is used when the queue was empty.
std::string lastOpenSSLError(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The memory BIO reads the text in place, so the text must outlive the returned Bio.
Bio memoryBio(std::string_view text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
}

}  // namespace

ClientCertificate::~ClientCertificate() {
  X509_free(leaf_);
  sk_X509_pop_free(chain_, X509_free);
  EVP_PKEY_free(key_);
}

Result<std::shared_ptr<const ClientCertificate>> ClientCertificate::FromPEM(std::string_view certificatePEM,
                                                                            std::string_view privateKeyPEM) {
  // Each early return drops out, and its destructor frees whatever was already parsed.
  auto out = std::shared_ptr<ClientCertificate>(new ClientCertificate());
  auto certs = memoryBio(certificatePEM);
  out->leaf_ = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr);
  if (out->leaf_ == nullptr) {
    ERR_clear_error();
    return Error::New("failed to find any PEM data in certificate input");
  }
  out->chain_ = sk_X509_new_null();
  while (X509* next = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)) sk_X509_push(out->chain_, next);
  ERR_clear_error();  // the end of the input reads as an error

  auto key = memoryBio(privateKeyPEM);
  out->key_ = PEM_read_bio_PrivateKey(key.get(), nullptr, nullptr, nullptr);
  if (out->key_ == nullptr) {
    ERR_clear_error();
    return Error::New("failed to find any PEM data in key input");
  }
  // Compares the leaf's public key with the parsed private key; only a result of 1 counts as a
  // match.
  if (X509_check_private_key(out->leaf_, out->key_) != 1) {
    ERR_clear_error();
    return Error::New("private key does not match public key");
  }
  return std::shared_ptr<const ClientCertificate>(std::move(out));
}

Error ClientCertificate::UseIn(SSL_CTX* context) const {
  if (SSL_CTX_use_certificate(context, leaf_) != 1) return Error::New(lastOpenSSLError("cannot use certificate"));
  for (int i = 0; i < sk_X509_num(chain_); ++i) {
    // The context takes its own reference to each chain certificate.
    if (SSL_CTX_add1_chain_cert(context, sk_X509_value(chain_, i)) != 1) {
      return Error::New(lastOpenSSLError("cannot use chain certificate"));
    }
  }
  if (SSL_CTX_use_PrivateKey(context, key_) != 1) return Error::New(lastOpenSSLError("cannot use private key"));
  return {};
}

}  // namespace corvane::mtls
