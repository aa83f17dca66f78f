/*
 * Builds the process-wide trust pools. Pool is the system store plus the decoded public roots,
 * each with its distrust-after date. GetCACertPoolWithSystemCAs is a clone of that pool with the
 * jump-proxy CA added. Both are function-local statics, built on the first call and then only
 * read, and building the second one builds the first.
 */
#include "rootcerts/rootcerts.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include "rootcerts/embedded.h"

namespace corvane::rootcerts {

namespace {

// The reason of OpenSSL's latest error, and an empty queue.
std::string lastOpenSSLError(std::string_view fallback) {
  // Takes the newest queued error and then empties the queue, so later checks see no stale
  // entries.
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? std::string(reason) : std::string(fallback);
}

}  // namespace

TrustPool NewProcessPool(const std::vector<PublicRoot>& roots) {
  TrustPool pool = TrustPool::System();
  for (const PublicRoot& root : roots) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(root.DER.data());
    X509Ptr cert(d2i_X509(nullptr, &bytes, static_cast<long>(root.DER.size())));
    // A failed parse leaves errors queued; clearing them keeps the next OpenSSL caller from
    // reading them as its own.
    ERR_clear_error();
    if (cert == nullptr) continue;
    if (root.DistrustAfter.empty()) {
      pool.AddCert(cert.get());
      continue;
    }
    Result<Time> distrustAfter = ParseRFC3339(root.DistrustAfter);
    // Trusting a root without the restriction it was published with would widen its trust.
    if (!distrustAfter) continue;
    // The pool keeps its own copy of the certificate (see add), so cert can be freed at the end of
    // the iteration.
    pool.AddCertWithDistrustAfter(cert.get(), *distrustAfter);
  }
  return pool;
}

const TrustPool& Pool() { return *SharedPool(); }

std::shared_ptr<const TrustPool> SharedPool() {
  // The shared pointer holds the only instance, so the reference that Pool returns stays valid for
  // the life of the process.
  static const std::shared_ptr<const TrustPool> pool = std::make_shared<const TrustPool>(NewProcessPool(PublicRoots()));
  return pool;
}

Result<X509Ptr> ParseCACertificatePEM(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  const bool found = bio != nullptr && PEM_read_bio(bio.get(), &name, &header, &data, &length) == 1;
  OPENSSL_free(name);
  OPENSSL_free(header);
  // data is freed by this holder on every return path below, the failing ones included.
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> der(data, [](unsigned char* p) { OPENSSL_free(p); });
  if (!found) {
    ERR_clear_error();
    return Error::New("failed to parse embedded CA certificate PEM");
  }
  const unsigned char* cursor = der.get();
  X509Ptr cert(d2i_X509(nullptr, &cursor, length));
  if (cert == nullptr) {
    return Error::Wrap("failed to parse embedded CA certificate",
                       Error::New(lastOpenSSLError("malformed certificate")));
  }
  // The block must hold exactly one certificate. If the DER is 100 bytes and the certificate only
  // 90, cursor stops 10 bytes short and the call fails.
  if (cursor != der.get() + length) {
    return Error::Wrap("failed to parse embedded CA certificate", Error::New("trailing data after the certificate"));
  }
  return cert;
}

Result<std::shared_ptr<const TrustPool>> NewJumpProxyPool(const TrustPool& base, std::string_view caPEM) {
  Result<X509Ptr> ca = ParseCACertificatePEM(caPEM);
  if (!ca) return ca.error();
  // Clone keeps the system-store link and every added root with its date, so the jump-proxy pool
  // keeps the public roots' restrictions.
  TrustPool pool = base.Clone();
  pool.AddCert(ca->get());
  return std::make_shared<const TrustPool>(std::move(pool));
}

Result<std::shared_ptr<const TrustPool>> GetCACertPoolWithSystemCAs() {
  // The result is cached, error included: a bad compiled-in CA makes every call return that same
  // error without parsing again.
  static const Result<std::shared_ptr<const TrustPool>> pool = NewJumpProxyPool(Pool(), JumpProxyCAPEM());
  return pool;
}

}  // namespace corvane::rootcerts
