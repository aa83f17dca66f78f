/*
 * Implements TrustPool on an OpenSSL X509_STORE and adds the distrust-after check through a verify
 * callback. Each store carries a Constraints record in an ex-data slot, listing the roots added
 * with Add* and their dates. The callback finds that record from the store being verified, looks
 * up the chain's root, and refuses the chain if any certificate in it has a NotBefore after the
 * root's date. The refusal text goes to a string lent by Verify or, during handshakes, to the SSL
 * object and an optional sink on its SSL_CTX, where RefusalOf and callers read it.
 */
#include "rootcerts/trust_pool.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <ctime>
#include <optional>
#include <utility>
#include <vector>

#include "core/format.h"
#include "rootcerts/system_store.h"

namespace corvane::rootcerts {

// Holds one entry per Add* call, so the same certificate may appear more than once.
struct TrustPool::Constraints {
  struct Root {
    X509Ptr cert;
    std::optional<Time> distrustAfter;
  };
  std::vector<Root> roots;

  // Compares certificates by content, so a root loaded from the system store still matches one
  // added here. Only dated entries count, and the first dated match wins.
  const Time* DistrustAfterOf(X509* root) const {
    for (const Root& r : roots) {
      if (r.distrustAfter && X509_cmp(r.cert.get(), root) == 0) return &*r.distrustAfter;
    }
    return nullptr;
  }
};

namespace {

// Where the pieces of state live on OpenSSL's objects: the constraints on the store (owned by
// it), the refusal text on the connection (owned), the optional refusal sink on the context
// (owned), and, for Verify, a borrowed text on the verification context.
void freeConstraints(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  // OpenSSL calls this when the store is freed; that is how the destructor releases constraints_.
  delete static_cast<TrustPool::Constraints*>(ptr);  // NOLINT: OpenSSL owns the slot
}
void freeText(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); }
void freeSink(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::shared_ptr<std::string>*>(ptr);
}

// Each index is allocated once per process and shared by all pools; the free callback runs when
// the object that owns the slot is freed.
int storeIndex() {
  static const int index = X509_STORE_get_ex_new_index(0, nullptr, nullptr, nullptr, freeConstraints);
  return index;
}
int sslIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, freeText);
  return index;
}
int ctxIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeSink);
  return index;
}
int verifyIndex() {
  // This slot has no free callback, because it only points at a string on Verify's stack.
  static const int index = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

std::optional<Time> timeOf(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  // Converts a calendar date to a day count, then to seconds. tm_year counts from 1900 and tm_mon
  // from 0; a day count of 1 with 01:00:00 gives 86400 + 3600 = 90000.
  const int64_t days = DaysFromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return Time::FromUnix(days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
}

void noteRefusal(X509_STORE_CTX* ctx, const std::string& text) {
  // Verify's lent string comes first. During a handshake there is none, so the text goes to the
  // connection instead.
  if (auto* borrowed = static_cast<std::string*>(X509_STORE_CTX_get_ex_data(ctx, verifyIndex()))) {
    *borrowed = text;
    return;
  }
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (ssl == nullptr) return;
  // An earlier text on the same connection is freed before being replaced.
  delete static_cast<std::string*>(SSL_get_ex_data(ssl, sslIndex()));
  SSL_set_ex_data(ssl, sslIndex(), new std::string(text));
  // A sink exists only when ApplyTo was given one.
  if (auto* sink = static_cast<std::shared_ptr<std::string>*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ctxIndex()))) {
    **sink = text;
  }
}

// OpenSSL's chain verification stays in charge; this adds the distrust-after check once the
// whole chain, up to its root, has been accepted.
int verifyCallback(int ok, X509_STORE_CTX* ctx) {
  // The last element of the chain is its root, whose date decides the check. Failures OpenSSL has
  // already found, and calls for other depths, pass through untouched.
  if (ok != 1 || X509_STORE_CTX_get_error_depth(ctx) != 0) return ok;
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
  const int n = chain != nullptr ? sk_X509_num(chain) : 0;
  if (n == 0) return ok;
  const auto* constraints =
      static_cast<const TrustPool::Constraints*>(X509_STORE_get_ex_data(X509_STORE_CTX_get0_store(ctx), storeIndex()));
  const Time* distrustAfter =
      constraints != nullptr ? constraints->DistrustAfterOf(sk_X509_value(chain, n - 1)) : nullptr;
  // Roots added without a date, and roots known only from the system store, are not restricted.
  if (distrustAfter == nullptr) return ok;
  for (int i = 0; i < n; ++i) {
    const std::optional<Time> notBefore = timeOf(X509_get0_notBefore(sk_X509_value(chain, i)));
    // A NotBefore one second past the date is refused, one equal to it passes, and an unreadable
    // one is refused too.
    if (!notBefore || *distrustAfter < *notBefore) {
      // The error is recorded at the depth of the offending certificate. The generic application
      // error code carries no detail, so the real reason goes through noteRefusal.
      X509_STORE_CTX_set_error_depth(ctx, i);
      X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
      noteRefusal(ctx,
                  fmt::format("certificate issued after distrust-after date {}", Quote(FormatRFC3339(*distrustAfter))));
      // Returning 0 stops verification, which fails the handshake or X509_verify_cert.
      return 0;
    }
  }
  return ok;
}

}  // namespace

TrustPool::TrustPool() : TrustPool(false) {}

TrustPool::TrustPool(bool system) : system_(system), store_(X509_STORE_new()), constraints_(new Constraints()) {
  // From here the store's slot owns constraints_, and the store's free callback releases it.
  if (store_ == nullptr || X509_STORE_set_ex_data(store_, storeIndex(), constraints_) != 1) {
    // Out of memory: nothing sensible can run; make that loud instead of trusting nothing quietly.
    delete constraints_;
    X509_STORE_free(store_);
    throw std::bad_alloc();
  }
}

TrustPool TrustPool::System() {
  // If loading fails, a fresh pool is returned instead, so anything added before the failure is
  // dropped; system_ stays true.
  TrustPool pool(true);
  // The system store could not be loaded: start from an empty store, as documented.
  if (!LoadSystemStore(pool.store_)) return TrustPool(true);
  // Returned by move, which leaves the local's pointers null so its destructor frees nothing.
  return pool;
}

TrustPool::TrustPool(TrustPool&& other) noexcept
    : system_(other.system_),
      store_(std::exchange(other.store_, nullptr)),
      constraints_(std::exchange(other.constraints_, nullptr)) {}

TrustPool& TrustPool::operator=(TrustPool&& other) noexcept {
  if (this != &other) {
    // Freeing the old store also frees its constraints, through the slot's free callback.
    X509_STORE_free(store_);
    system_ = other.system_;
    store_ = std::exchange(other.store_, nullptr);
    constraints_ = std::exchange(other.constraints_, nullptr);
  }
  return *this;
}

TrustPool::~TrustPool() { X509_STORE_free(store_); }  // frees constraints_ with it

TrustPool TrustPool::Clone() const {
  // The copy reads the system store anew instead of sharing the original's store, so the two pools
  // never affect each other.
  TrustPool copy = system_ ? System() : TrustPool();
  for (const Constraints::Root& root : constraints_->roots) {
    copy.add(root.cert.get(), root.distrustAfter ? &*root.distrustAfter : nullptr);
  }
  return copy;
}

void TrustPool::AddCert(X509* root) { add(root, nullptr); }

void TrustPool::AddCertWithDistrustAfter(X509* root, const Time& distrustAfter) { add(root, &distrustAfter); }

void TrustPool::add(X509* root, const Time* distrustAfter) {
  // A root already in the store (from the system store, say) is not added twice; its
  // distrust-after date still applies, since the check compares certificates, not objects.
  X509_STORE_add_cert(store_, root);
  ERR_clear_error();
  // The constraint list takes its own reference, independent of the caller's and the store's.
  X509_up_ref(root);
  constraints_->roots.push_back({X509Ptr(root), distrustAfter ? std::optional<Time>(*distrustAfter) : std::nullopt});
}

size_t TrustPool::AddedRoots() const { return constraints_->roots.size(); }

Error TrustPool::ApplyTo(SSL_CTX* ctx, std::shared_ptr<std::string> refusalSink) const {
  if (refusalSink) {
    // The sink is kept in the context's slot through a heap-allocated shared_ptr, which freeSink
    // deletes. The old holder is deleted only once the new one is in place, so a failed set leaves
    // the old sink working.
    auto* holder = new std::shared_ptr<std::string>(std::move(refusalSink));
    auto* previous = static_cast<std::shared_ptr<std::string>*>(SSL_CTX_get_ex_data(ctx, ctxIndex()));
    if (SSL_CTX_set_ex_data(ctx, ctxIndex(), holder) != 1) {
      delete holder;
      ERR_clear_error();
      return Error::New("apply trust pool: out of memory");
    }
    delete previous;
  }
  // set1 takes a reference to the store, so the store outlives this pool for as long as ctx does.
  SSL_CTX_set1_cert_store(ctx, store_);
  // Existing verify flags are kept and peer verification is added; the callback is what brings in
  // the distrust-after check.
  SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx) | SSL_VERIFY_PEER, verifyCallback);
  return {};
}

Error TrustPool::Verify(X509* leaf, STACK_OF(X509) * intermediates) const {
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (ctx == nullptr || X509_STORE_CTX_init(ctx.get(), store_, leaf, intermediates) != 1) {
    ERR_clear_error();
    return Error::New("verify certificate: out of memory");
  }
  std::string refusal;
  // Applies the verification parameters for a TLS server certificate.
  X509_STORE_CTX_set_default(ctx.get(), "ssl_server");
  // The context is freed before refusal goes out of scope, so the borrowed pointer never dangles.
  X509_STORE_CTX_set_ex_data(ctx.get(), verifyIndex(), &refusal);
  X509_STORE_CTX_set_verify_cb(ctx.get(), verifyCallback);
  const int ok = X509_verify_cert(ctx.get());
  ERR_clear_error();
  if (ok == 1) return {};
  // The distrust text replaces OpenSSL's generic message for the application error.
  if (!refusal.empty()) return Error::New(std::move(refusal));
  return Error::New(X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
}

std::string RefusalOf(const SSL* ssl) {
  const auto* text = static_cast<const std::string*>(SSL_get_ex_data(ssl, sslIndex()));
  return text != nullptr ? *text : std::string();
}

}  // namespace corvane::rootcerts
