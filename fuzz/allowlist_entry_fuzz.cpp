// Fuzz target: arbitrary text as one allowlist entry, and as a destination matched
// against it. Besides crashes and RE2 misuse, checks what the parser promises:
// - an accepted entry is exactly one kind (address, network, wildcard, expression);
// - its text is the entry trimmed and lower-cased, so parsing it again gives the same;
// - a refused entry says why.

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/ip_address.h"
#include "sessionproxy/host_pattern.h"

namespace {

using namespace corvane::sessionproxy;
using corvane::ParseIP;

void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "invariant violated: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line is the entry, the rest a destination to match it against.
  const std::size_t newline = input.find('\n');
  const std::string_view entry = input.substr(0, newline);
  const std::string_view target = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);

  auto pattern = ParseHostPattern(entry);
  if (!pattern.ok()) {
    check(!pattern.error().Text().empty(), "a refusal without a reason");
    return 0;
  }
  const int kinds =
      (pattern->ipNet ? 1 : 0) + (pattern->ip ? 1 : 0) + (pattern->suffix.empty() ? 0 : 1) + (pattern->regex ? 1 : 0);
  check(kinds == 1, "an entry of other than exactly one kind");
  check(pattern->isIP == (pattern->ipNet || pattern->ip), "isIP disagrees with the kind");
  check(!pattern->hasPort || (pattern->port >= 0 && pattern->port <= 65535), "port out of range");
  auto again = ParseHostPattern(pattern->original);
  check(again.ok() && again->original == pattern->original && again->port == pattern->port,
        "the normalised entry parses differently");

  const Target split = SplitTarget(target);
  check(split.port >= 0 && split.port <= 65535, "target port out of range");
  if (!pattern->suffix.empty()) (void)MatchesSuffix(*pattern, split.host);
  if (pattern->regex) (void)re2::RE2::PartialMatch(split.host, *pattern->regex);
  if (const auto ip = ParseIP(split.host)) {
    if (pattern->ipNet) (void)pattern->ipNet->Contains(*ip);
  }
  (void)ValidateHostSecurity(split.host);
  return 0;
}
