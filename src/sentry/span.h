#pragma once
// A unit of traced work. A transaction is the root span of a tree; its children (HTTP calls
// and the like) are recorded into it when they finish, and the whole tree is uploaded when
// the root finishes, if the transaction was sampled.
//
// A default-constructed Span is inert: every operation does nothing and both trace texts are
// empty. The Start* functions return inert spans when reporting is off, so callers never
// need to test for it.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/time.h"

namespace corvane::sentry {

namespace detail {
struct Transaction;
}

// What a finished span reports.
struct SpanData {
  std::string traceId;
  std::string spanId;
  std::string parentSpanId;  // empty for the root of a new trace
  std::string op;
  std::string description;
  std::string status;  // empty when never set
  std::map<std::string, std::string> tags;
  Time start;
  Time end;
};

class Span {
 public:
  Span() = default;
  // Used by the client: a span of tx with the given identity. The root span of tx has
  // tx's root span id.
  Span(std::shared_ptr<detail::Transaction> tx, std::string spanId, std::string parentSpanId, std::string op,
       std::string description);

  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  void SetTag(std::string_view key, std::string_view value);
  // One of the service's span statuses ("ok", "internal_error", "not_found", ...); see
  // SpanStatusFromHTTP.
  void SetStatus(std::string_view status);
  // Ends the span; later calls do nothing. Children finished after their transaction are
  // not reported.
  void Finish();

  // The "sentry-trace" value naming this span as the parent of downstream work.
  std::string TraceHeader() const;
  // The "baggage" value: the transaction's dynamic sampling context (may be empty).
  std::string Baggage() const;
  bool IsSampled() const;

  bool IsInert() const { return tx_ == nullptr; }
  const std::shared_ptr<detail::Transaction>& Transaction() const { return tx_; }
  const std::string& SpanID() const { return spanId_; }

 private:
  std::shared_ptr<detail::Transaction> tx_;
  std::string spanId_;
  mutable std::mutex mu_;
  SpanData data_;
  bool finished_ = false;
};

// The span status the service uses for an HTTP response status code.
std::string_view SpanStatusFromHTTP(int code);

}  // namespace corvane::sentry
