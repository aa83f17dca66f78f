#pragma once
// Back-off the service asks for. A "X-Sentry-Rate-Limits" header
// ("<seconds>:<category>;<category>:<scope>..., ...", no categories meaning all) takes
// precedence; otherwise a 429 answer limits everything for its "Retry-After" seconds
// (60 s when absent or not a number). Uploads of a limited category are dropped, not delayed.

#include <map>
#include <string>
#include <string_view>

#include "core/time.h"

namespace corvane::sentry {

// The rate-limit category of an envelope item type: "event" → "error", otherwise the type.
std::string_view DataCategory(std::string_view itemType);

class RateLimits {
 public:
  void Update(long status, std::string_view retryAfter, std::string_view sentryRateLimits, const Time& now);
  bool IsLimited(std::string_view category, const Time& now) const;

 private:
  void limit(const std::string& category, const Time& until);

  // Category → end of its back-off; "" stands for every category.
  std::map<std::string, Time, std::less<>> until_;
};

}  // namespace corvane::sentry
