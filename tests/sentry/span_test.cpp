/*
 * Checks that a default-constructed Span ignores every call and yields empty trace headers, and
 * how HTTP status codes map to span status names.
 */
#include "sentry/span.h"

#include <gtest/gtest.h>

namespace corvane::sentry {
namespace {

TEST(SentrySpan, AnInertSpanDoesNothing) {
  Span span;
  span.SetTag("k", "v");
  span.SetStatus("ok");
  span.Finish();
  EXPECT_TRUE(span.IsInert());
  EXPECT_FALSE(span.IsSampled());
  EXPECT_EQ(span.TraceHeader(), "");
  EXPECT_EQ(span.Baggage(), "");
}

TEST(SentrySpan, HTTPCodesMapToSpanStatuses) {
  const std::pair<int, std::string_view> cases[] = {
      {200, "ok"},
      {204, "ok"},
      {302, "ok"},
      {400, "invalid_argument"},
      {401, "unauthenticated"},
      {403, "permission_denied"},
      {404, "not_found"},
      {409, "already_exists"},
      {413, "failed_precondition"},
      {418, "invalid_argument"},
      {429, "resource_exhausted"},
      {500, "internal_error"},
      {501, "unimplemented"},
      {503, "unavailable"},
      {504, "deadline_exceeded"},
      {0, "unknown_error"},
  };
  // 204 and 302 give ok like 200. 418, with no entry of its own, gives invalid_argument like 400.
  // 0 gives unknown_error.
  for (const auto& [code, want] : cases) EXPECT_EQ(SpanStatusFromHTTP(code), want) << code;
}

}  // namespace
}  // namespace corvane::sentry
