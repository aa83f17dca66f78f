/*
 * Selects a service record as RFC 2782 does: keep the lowest priority, then walk cumulative
 * weights against one random draw.
 */
#include "kdcproxy/srv_record.h"

#include <algorithm>

namespace corvane::kdcproxy {

std::optional<SrvRecord> FirstSrvRecord(const std::vector<SrvRecord>& records, const RandomBelow& random) {
  if (records.empty()) return std::nullopt;
  const auto lowest = std::min_element(records.begin(), records.end(), [](const SrvRecord& a, const SrvRecord& b) {
                        return a.priority < b.priority;
                      })->priority;
  std::vector<const SrvRecord*> group;
  uint32_t total = 0;
  for (const SrvRecord& r : records) {
    if (r.priority != lowest) continue;
    group.push_back(&r);
    total += r.weight;
  }
  if (total == 0) return *group.front();
  const uint32_t pick = random(total);
  uint32_t sum = 0;
  for (const SrvRecord* r : group) {
    sum += r->weight;
    // With weights 1 and 3 the total is 4: a pick of 0 selects the first record, and picks 1 to 3
    // select the second.
    if (sum > pick) return *r;
  }
  return *group.back();
}

}  // namespace corvane::kdcproxy
