#pragma once
// Durations are logged rounded to a sensible unit ("1m1.7s", not "1m1.700312045s").

#include <chrono>
#include <cstdint>

namespace corvane::mtls {

// d rounded to a multiple of unit (positive), halves away from zero.
inline std::chrono::nanoseconds RoundDuration(std::chrono::nanoseconds d, std::chrono::nanoseconds unit) {
  const int64_t n = d.count();
  const int64_t u = unit.count();
  const int64_t r = n % u;
  const int64_t down = n - r;
  if (r + r >= u) return std::chrono::nanoseconds(down + u);
  if (r + r <= -u) return std::chrono::nanoseconds(down - u);
  return std::chrono::nanoseconds(down);
}

}  // namespace corvane::mtls
