#pragma once
// A client certificate chain with its private key, as the jump proxy issues them in PEM.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace corvane::mtls {

class ClientCertificate {
 public:
  // Parses the chain (leaf first) and the key and checks that they belong together.
  static Result<std::shared_ptr<const ClientCertificate>> FromPEM(std::string_view certificatePEM,
                                                                  std::string_view privateKeyPEM);

  // Presents this certificate from a TLS context.
  Error UseIn(SSL_CTX* context) const;

  ~ClientCertificate();
  ClientCertificate(const ClientCertificate&) = delete;
  ClientCertificate& operator=(const ClientCertificate&) = delete;

 private:
  ClientCertificate() = default;

  X509* leaf_ = nullptr;
  STACK_OF(X509) * chain_ = nullptr;  // the certificates after the leaf
  EVP_PKEY* key_ = nullptr;
};

}  // namespace corvane::mtls
