#pragma once
// Choosing the record to use from a DNS service-record answer (RFC 2782).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvane::kdcproxy {

struct SrvRecord {
  std::string target;  // as the answer gives it; a trailing dot is kept
  uint16_t port = 0;
  uint16_t priority = 0;
  uint16_t weight = 0;
};

// A uniform random number in [0, bound), bound > 0.
using RandomBelow = std::function<uint32_t(uint32_t bound)>;

// The record a client tries first: among the lowest priority, one picked at random in
// proportion to weight (the first of them when every weight is 0). None for no records.
std::optional<SrvRecord> FirstSrvRecord(const std::vector<SrvRecord>& records, const RandomBelow& random);

}  // namespace corvane::kdcproxy
