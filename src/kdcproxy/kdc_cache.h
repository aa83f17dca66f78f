#pragma once
// The process-wide cache of resolved KDC addresses, by realm (as received, case kept).
// At most 64 entries; each expires after the lifetime it was stored with, on the time
// source's monotonic clock. Thread-safe: the lock is held for map operations only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/time_source.h"

namespace corvane::kdcproxy {

struct KdcAddress {
  std::string host;
  uint16_t port = 0;
  friend bool operator==(const KdcAddress&, const KdcAddress&) = default;
};

class KdcCache {
 public:
  static constexpr std::size_t kMaxEntries = 64;

  explicit KdcCache(TimeSourcePtr time = DefaultTimeSource()) : time_(std::move(time)) {}

  // The unexpired entry for realm; an expired one is removed.
  std::optional<KdcAddress> Get(const std::string& realm);
  // Stores address for realm until now + ttl. When full, expired entries go first, then
  // one arbitrary entry.
  void Put(const std::string& realm, KdcAddress address, std::chrono::nanoseconds ttl);
  std::size_t Size() const;

 private:
  struct Entry {
    KdcAddress address;
    MonotonicTime expires;
  };
  TimeSourcePtr time_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace corvane::kdcproxy
