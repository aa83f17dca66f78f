#pragma once
// The two trace-propagation values: "sentry-trace" ("<32 hex trace id>-<16 hex span id>[-<0|1>]")
// and the W3C "baggage" list whose "sentry-" members carry the dynamic sampling context.
// Pure text functions: they travel in HTTP headers and in the SENTRY_TRACE / SENTRY_BAGGAGE
// environment variables alike.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::sentry {

struct TraceParent {
  std::string traceId;       // 32 lower-case hex digits
  std::string parentSpanId;  // 16 lower-case hex digits
  std::optional<bool> sampled;
};

// Nothing for a malformed value (wrong lengths, non-hex digits, all-zero ids, a flag other
// than 0 or 1). Surrounding blanks are ignored.
std::optional<TraceParent> ParseSentryTrace(std::string_view value);
std::string FormatSentryTrace(std::string_view traceId, std::string_view spanId, std::optional<bool> sampled);

// The dynamic sampling context: keys without their "sentry-" prefix, in order.
using SamplingContext = std::vector<std::pair<std::string, std::string>>;

// The "sentry-" members of a baggage value, decoded; other members, members without "=",
// and properties after ";" are ignored. A key seen twice keeps its first value.
SamplingContext ParseBaggage(std::string_view value);
// "sentry-<key>=<percent-encoded value>" members joined by ",".
std::string FormatBaggage(const SamplingContext& dsc);

}  // namespace corvane::sentry
