#pragma once
// Small conversions between the test PKI's PEM texts and OpenSSL objects.

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/time.h"
#include "rootcerts/trust_pool.h"

namespace corvane::rootcerts::testing {

inline X509Ptr ParsePEM(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// A stack of borrowed certificates, for Verify's intermediates.
struct CertStack {
  struct StackFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
  };
  std::unique_ptr<STACK_OF(X509), StackFree> stack{sk_X509_new_null()};
  std::vector<X509Ptr> owned;
  explicit CertStack(const std::vector<std::string>& pems) {
    for (const std::string& pem : pems) {
      owned.push_back(ParsePEM(pem));
      sk_X509_push(stack.get(), owned.back().get());
    }
  }
  STACK_OF(X509) * get() const { return stack.get(); }
};

// A whole second, so that certificate times (which have no fractions) compare exactly.
inline std::chrono::system_clock::time_point WholeSecondsAgo(std::chrono::seconds ago) {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - ago;
}

}  // namespace corvane::rootcerts::testing
