/*
 * Keeps realm-to-KDC entries in an unordered map under one mutex. Each method reads the clock
 * before locking, and expiry is checked lazily in Get and in Put's eviction.
 */
#include "kdcproxy/kdc_cache.h"

#include <iterator>

namespace corvane::kdcproxy {

std::optional<KdcAddress> KdcCache::Get(const std::string& realm) {
  const MonotonicTime now = time_->MonotonicNow();
  std::lock_guard lock(mu_);
  auto it = entries_.find(realm);
  if (it == entries_.end()) return std::nullopt;
  // An entry expires exactly when now reaches expires.
  if (now >= it->second.expires) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second.address;
}

void KdcCache::Put(const std::string& realm, KdcAddress address, std::chrono::nanoseconds ttl) {
  const MonotonicTime now = time_->MonotonicNow();
  std::lock_guard lock(mu_);
  // Eviction runs only at 64 entries. Expired entries go first; if none had expired, the first in
  // iteration order goes. This happens even when realm is already stored.
  if (entries_.size() >= kMaxEntries) {
    std::erase_if(entries_, [now](const auto& item) { return now >= item.second.expires; });
    if (entries_.size() >= kMaxEntries) entries_.erase(entries_.begin());
  }
  entries_.insert_or_assign(realm, Entry{.address = std::move(address),
                                         .expires = now + std::chrono::duration_cast<MonotonicClock::duration>(ttl)});
}

std::size_t KdcCache::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace corvane::kdcproxy
