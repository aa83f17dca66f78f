#pragma once
// When the management API client tries a GET again, and after how long.

#include <chrono>
#include <vector>

#include "core/error.h"

namespace corvane::providers {

struct RetryConfig {
  int MaxRetries = 0;  // attempts after the first
  std::chrono::nanoseconds InitialDelay{0};
  std::chrono::nanoseconds MaxDelay{0};
  double BackoffFactor = 1;
  std::vector<int> RetryableErrors;  // HTTP status codes worth another attempt
  std::chrono::nanoseconds PerAttemptTimeout{0};
};

// Three retries (four attempts) after 1 s, 2 s and 4 s; 429, 500, 502, 503 and 504 are
// retried; each attempt is bounded to 10 s.
RetryConfig DefaultRetryConfig();

// The pause before attempt number attempt (1 for the first retry): InitialDelay times
// BackoffFactor raised to attempt - 1, never above MaxDelay.
std::chrono::nanoseconds RetryDelay(const RetryConfig& config, int attempt);

// Whether err is worth another attempt: an "HTTP <status>: ..." error with a status in
// config.RetryableErrors, or a transport failure that may pass (refused or reset
// connections, failed name lookups, timeouts, cut-off answers). No error is never transient.
bool IsTransientError(const Error& err, const RetryConfig& config);

}  // namespace corvane::providers
