#pragma once
// A set of trusted root certificates for verifying TLS servers, on an OpenSSL X509_STORE.
//
// A pool holds the operating system's store (on Linux OpenSSL's default verify paths, so
// SSL_CERT_FILE and SSL_CERT_DIR apply) when built with System, plus roots added to it,
// each plainly or with a distrust-after date: a chain that ends at such a root is refused
// when any certificate in it has a NotBefore later than the date, with the error
// "certificate issued after distrust-after date <RFC 3339 date, quoted>".
//
// A pool is filled once and then shared read-only: ApplyTo and Verify may run on any
// number of threads at once, Add* may not run concurrently with anything.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "core/error.h"
#include "core/time.h"

namespace corvane::rootcerts {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

class TrustPool {
 public:
  // An empty pool: it trusts nothing until roots are added.
  TrustPool();
  // The operating system's store; a store that cannot be loaded leaves the pool empty.
  static TrustPool System();

  TrustPool(TrustPool&&) noexcept;
  TrustPool& operator=(TrustPool&&) noexcept;
  ~TrustPool();

  // An independent pool with the same content, including the link to the system store.
  TrustPool Clone() const;

  void AddCert(X509* root);
  void AddCertWithDistrustAfter(X509* root, const Time& distrustAfter);

  // Roots added with Add* (the system store's are not counted).
  size_t AddedRoots() const;
  bool UsesSystemStore() const { return system_; }

  // Makes ctx verify servers against this pool and its distrust-after dates. ctx shares the
  // pool's store, which stays valid for as long as ctx lives. The text of a distrust
  // refusal is kept on the connection (RefusalOf) and, when refusalSink is given, written
  // to it too (for users such as libcurl that never see the connection object); the sink is
  // written on the thread that runs the handshake.
  Error ApplyTo(SSL_CTX* ctx, std::shared_ptr<std::string> refusalSink = {}) const;

  // Verifies leaf, with the untrusted intermediates, for TLS server use at the current time.
  Error Verify(X509* leaf, STACK_OF(X509) * intermediates) const;

  // The roots and their dates, kept on the store for the verifier (internal).
  struct Constraints;

 private:
  explicit TrustPool(bool system);
  void add(X509* root, const Time* distrustAfter);

  bool system_ = false;
  X509_STORE* store_ = nullptr;
  Constraints* constraints_ = nullptr;  // owned by store_
};

// The distrust-after refusal text of a failed handshake on ssl, or "" when there was none.
std::string RefusalOf(const SSL* ssl);

}  // namespace corvane::rootcerts
