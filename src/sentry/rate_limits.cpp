/*
 * Keeps, for each rate-limit category, the time until which uploads are held back; it is filled
 * from each response's headers and asked before sending. Update reads the X-Sentry-Rate-Limits
 * value group by group and falls back to Retry-After only on a 429 when that header is blank.
 * IsLimited checks both the catch-all entry and the category's own entry.
 */
#include "sentry/rate_limits.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "core/trim.h"

namespace corvane::sentry {

namespace {

constexpr int64_t kDefaultRetrySeconds = 60;
// A longer back-off than a day is taken as a day: a broken header must not mute the client
// for the life of the process.
constexpr int64_t kMaxRetrySeconds = 86400;

// Whole seconds of "<digits>[.<digits>]"; a fraction rounds up.
std::optional<int64_t> parseSeconds(std::string_view text) {
  text = Trim(text, kHttpBlanks);
  const size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  if (whole.empty() || (dot != std::string_view::npos && fraction.empty())) return std::nullopt;
  int64_t seconds = 0;
  for (const char c : whole) {
    if (c < '0' || c > '9') return std::nullopt;
    // Capping at each digit keeps the running value from overflowing, however long the digit
    // string is.
    seconds = std::min(seconds * 10 + (c - '0'), kMaxRetrySeconds);
  }
  bool roundUp = false;
  for (const char c : fraction) {
    if (c < '0' || c > '9') return std::nullopt;
    roundUp = roundUp || c != '0';
  }
  // "2.5" gives 3, "2.0" gives 2, "2." and ".5" give nothing, and 86400 stays 86400 after rounding
  // up.
  return std::min(seconds + (roundUp ? 1 : 0), kMaxRetrySeconds);
}

// The nanosecond part of now is kept.
Time after(const Time& now, int64_t seconds) { return Time::FromUnix(now.UnixSeconds() + seconds, now.Nanos()); }

}  // namespace

std::string_view DataCategory(std::string_view itemType) { return itemType == "event" ? "error" : itemType; }

void RateLimits::limit(const std::string& category, const Time& until) {
  auto [it, inserted] = until_.try_emplace(category, until);
  // A later limit for the same category extends it; an earlier one never shortens it.
  if (!inserted && it->second < until) it->second = until;
}

void RateLimits::Update(long status, std::string_view retryAfter, std::string_view sentryRateLimits, const Time& now) {
  // A non-blank rate-limits header decides alone, even on a 429.
  if (!Trim(sentryRateLimits, kHttpBlanks).empty()) {
    while (!sentryRateLimits.empty()) {
      const size_t comma = sentryRateLimits.find(',');
      const std::string_view group = sentryRateLimits.substr(0, comma);
      sentryRateLimits = comma == std::string_view::npos ? std::string_view{} : sentryRateLimits.substr(comma + 1);

      const size_t colon = group.find(':');
      const auto seconds = parseSeconds(group.substr(0, colon));
      // A group whose seconds do not parse is skipped without affecting the other groups.
      if (!seconds) continue;
      const Time until = after(now, *seconds);
      std::string_view categories = colon == std::string_view::npos ? std::string_view{} : group.substr(colon + 1);
      // Only the second field holds categories and later fields are cut off:
      // "60:error;transaction:org" limits error and transaction for 60 s, while "10::org" limits
      // every category.
      categories = categories.substr(0, categories.find(':'));
      if (Trim(categories, kHttpBlanks).empty()) {
        limit("", until);
        continue;
      }
      while (!categories.empty()) {
        const size_t semi = categories.find(';');
        const std::string_view category = Trim(categories.substr(0, semi), kHttpBlanks);
        categories = semi == std::string_view::npos ? std::string_view{} : categories.substr(semi + 1);
        if (!category.empty()) limit(std::string(category), until);
      }
    }
    return;
  }
  // Retry-After "120" limits everything for 120 s; a missing or unparsable value gives 60 s.
  if (status == 429) limit("", after(now, parseSeconds(retryAfter).value_or(kDefaultRetrySeconds)));
}

bool RateLimits::IsLimited(std::string_view category, const Time& now) const {
  // The "" entry covers every category, so an end time in the future under either key limits the
  // upload.
  for (const std::string_view key : {std::string_view{}, category}) {
    const auto it = until_.find(key);
    if (it != until_.end() && now < it->second) return true;
  }
  return false;
}

}  // namespace corvane::sentry
