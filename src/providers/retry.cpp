/*
 * Decides whether a failed management GET is worth another attempt, and how long to wait before
 * it. IsTransientError first reads a status out of an "HTTP <status>: ..." error text and looks it
 * up in the configured codes, then falls back to a case-insensitive search for known
 * transport-failure wording. RetryDelay grows the pause geometrically from InitialDelay and caps
 * it at MaxDelay.
 */
#include "providers/retry.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <string_view>

#include "netproxy/url.h"

namespace corvane::providers {

namespace {

using namespace std::chrono_literals;

// Lower-case fragments of transport failures that may pass on their own. The first
// group is the wording of Go's network stack, which servers and proxies echo in their
// error texts; the second is libcurl's wording for the same failures.
constexpr std::array<std::string_view, 20> kTransientFragments = {
    "connection refused",
    "connection reset",
    "no such host",
    "i/o timeout",
    "timeout awaiting response",
    "tls handshake timeout",
    "network is unreachable",
    "temporary failure",
    "context deadline exceeded",
    "eof",
    "broken pipe",
    "connection timed out",
    "couldn't connect to server",
    "could not resolve host",
    "could not resolve proxy",
    "operation timed out",
    "timeout was reached",
    "empty reply from server",
    "recv failure",
    "send failure",
};

// The status of an "HTTP <status>: ..." error, or -1.
int httpStatusOf(std::string_view text) {
  // The prefix match is case-sensitive: "http 503: busy" gives -1 and is judged by the fragment
  // search alone.
  if (!text.starts_with("HTTP ")) return -1;
  // The status is what lies between "HTTP " and the first colon, trimmed: "HTTP 503 : busy" gives
  // "503". Without a colon, find yields npos and the whole rest of the text is taken.
  std::string_view head = text.substr(0, text.find(':'));
  head = netproxy::TrimSpace(head.substr(5));
  int status = 0;
  const auto [end, ec] = std::from_chars(head.data(), head.data() + head.size(), status);
  // Anything left after the digits, as in "HTTP 503 Service: ...", makes the text carry no status.
  if (ec != std::errc() || end != head.data() + head.size()) return -1;
  return status;
}

}  // namespace

RetryConfig DefaultRetryConfig() {
  return RetryConfig{.MaxRetries = 3,
                     .InitialDelay = 1s,
                     .MaxDelay = 30s,
                     .BackoffFactor = 2.0,
                     .RetryableErrors = {429, 500, 502, 503, 504},
                     .PerAttemptTimeout = 10s};
}

std::chrono::nanoseconds RetryDelay(const RetryConfig& config, int attempt) {
  double delay = static_cast<double>(config.InitialDelay.count());
  // Attempt 3 with 1 s and factor 2 multiplies twice: 4 s. Returning at the cap keeps a huge
  // product from reaching the int64 conversion below; attempt 1 or less skips the loop.
  for (int i = 1; i < attempt; ++i) {
    delay *= config.BackoffFactor;
    if (delay >= static_cast<double>(config.MaxDelay.count())) return config.MaxDelay;
  }
  // The min still matters when InitialDelay alone exceeds MaxDelay.
  return std::min(std::chrono::nanoseconds(static_cast<int64_t>(delay)), config.MaxDelay);
}

bool IsTransientError(const Error& err, const RetryConfig& config) {
  if (!err) return false;
  const std::string& text = err.Text();
  const int status = httpStatusOf(text);
  if (status >= 0 &&
      std::find(config.RetryableErrors.begin(), config.RetryableErrors.end(), status) != config.RetryableErrors.end()) {
    return true;
  }
  // Lower-casing lets "EOF" or "Connection Reset" match the lower-case fragments.
  const std::string lower = netproxy::LowerASCII(text);
  return std::any_of(kTransientFragments.begin(), kTransientFragments.end(),
                     [&](std::string_view fragment) { return lower.find(fragment) != std::string::npos; });
}

}  // namespace corvane::providers
