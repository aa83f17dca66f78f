/*
 * Parses and formats the two propagation texts. ParseSentryTrace checks fixed character positions
 * and lower-case hex ids. ParseBaggage walks a comma-separated list, keeping only the "sentry-"
 * members with their values percent-decoded. FormatBaggage percent-encodes the values again, so a
 * parsed context can be formatted and sent on.
 */
#include "sentry/trace_headers.h"

#include <algorithm>

#include "core/trim.h"

namespace corvane::sentry {

namespace {

constexpr std::string_view kSentryPrefix = "sentry-";
// A baggage value may hold at most this many members.
constexpr size_t kMaxBaggageMembers = 180;

bool isLowerHexId(std::string_view s, size_t length) {
  if (s.size() != length) return false;
  const bool hex =
      std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  // Once the length and digits are checked, find_first_not_of('0') rejects an id made only of
  // zeros.
  return hex && s.find_first_not_of('0') != std::string_view::npos;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  // Upper-case hex is accepted when decoding escapes, even though trace ids must be lower-case.
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A malformed escape is kept as written rather than refusing the whole member.
std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // The escape is decoded only when two characters follow the '%': "a%2Cb" becomes "a,b", while
    // "100%" and "%zz" are kept as written.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string percentEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : s) {
    // Only the unreserved characters pass through. Every other byte, including each byte of
    // non-ASCII UTF-8 text, becomes %XX with upper-case digits: a space gives "%20" and a comma
    // gives "%2C".
    const bool unreserved = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(c);
      continue;
    }
    const auto b = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace

std::optional<TraceParent> ParseSentryTrace(std::string_view value) {
  value = Trim(value, kHttpBlanks);
  // 49 is the 32-digit trace id, a '-' and the 16-digit span id. A valid value therefore has
  // length 49, or 51 with the flag.
  if (value.size() < 49 || value[32] != '-') return std::nullopt;
  TraceParent parent{std::string(value.substr(0, 32)), std::string(value.substr(33, 16)), std::nullopt};
  if (!isLowerHexId(parent.traceId, 32) || !isLowerHexId(parent.parentSpanId, 16)) return std::nullopt;
  // Anything after position 49 must be exactly "-1" or "-0"; for example "-1x" or a lone trailing
  // "-" fails.
  const std::string_view rest = value.substr(49);
  if (rest.empty()) return parent;
  if (rest == "-1") {
    parent.sampled = true;
  } else if (rest == "-0") {
    parent.sampled = false;
  } else {
    return std::nullopt;
  }
  return parent;
}

std::string FormatSentryTrace(std::string_view traceId, std::string_view spanId, std::optional<bool> sampled) {
  std::string out = std::string(traceId) + "-" + std::string(spanId);
  // A nullopt decision writes no flag, and ParseSentryTrace reads that back as nullopt.
  if (sampled) out += *sampled ? "-1" : "-0";
  return out;
}

SamplingContext ParseBaggage(std::string_view value) {
  SamplingContext dsc;
  size_t members = 0;
  // Ignored members count towards the limit too, so a "sentry-" member after the 180th member is
  // never read.
  while (!value.empty() && members < kMaxBaggageMembers) {
    const size_t comma = value.find(',');
    std::string_view member = value.substr(0, comma);
    // Without a comma this is the last member; a trailing comma leaves an empty rest, and the loop
    // ends.
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    ++members;

    // Properties after ';' are cut off before '=' is looked for.
    member = member.substr(0, member.find(';'));
    const size_t eq = member.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = Trim(member.substr(0, eq), kHttpBlanks);
    // The prefix match is case-sensitive and needs a non-empty name: "sentry-=x" and "Sentry-a=x"
    // are both skipped.
    if (key.size() <= kSentryPrefix.size() || key.substr(0, kSentryPrefix.size()) != kSentryPrefix) continue;
    std::string name(key.substr(kSentryPrefix.size()));
    const bool seen = std::any_of(dsc.begin(), dsc.end(), [&](const auto& kv) { return kv.first == name; });
    // The value is trimmed before decoding, so " sentry-trace_id = abc " gives ("trace_id",
    // "abc"), while an encoded blank such as "%20" survives.
    if (!seen) dsc.emplace_back(std::move(name), percentDecode(Trim(member.substr(eq + 1), kHttpBlanks)));
  }
  return dsc;
}

std::string FormatBaggage(const SamplingContext& dsc) {
  std::string out;
  for (const auto& [key, value] : dsc) {
    if (!out.empty()) out.push_back(',');
    out += kSentryPrefix;
    // Keys are written as stored, without encoding; only values are escaped.
    out += key;
    out.push_back('=');
    out += percentEncode(value);
  }
  return out;
}

}  // namespace corvane::sentry
