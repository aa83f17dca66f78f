/*
 * Implements spans as handles on a shared transaction record. Each span keeps its own SpanData
 * under its mutex and, on its first Finish, hands a snapshot to the transaction, either as the
 * root or as a child. A span without a transaction returns early from every method. The file also
 * maps HTTP status codes to span statuses.
 */
#include "sentry/span.h"

#include "sentry/transaction.h"

namespace corvane::sentry {

Span::Span(std::shared_ptr<detail::Transaction> tx, std::string spanId, std::string parentSpanId, std::string op,
           std::string description)
    : tx_(std::move(tx)), spanId_(std::move(spanId)) {
  data_.traceId = tx_->traceId;
  data_.spanId = spanId_;
  data_.parentSpanId = std::move(parentSpanId);
  data_.op = std::move(op);
  data_.description = std::move(description);
  // The start is read from the transaction's clock, the same clock that Finish uses for the end.
  data_.start = tx_->clock->Now();
}

void Span::SetTag(std::string_view key, std::string_view value) {
  if (!tx_) return;
  std::lock_guard lock(mu_);
  data_.tags.insert_or_assign(std::string(key), std::string(value));
}

void Span::SetStatus(std::string_view status) {
  if (!tx_) return;
  std::lock_guard lock(mu_);
  data_.status = status;
}

void Span::Finish() {
  if (!tx_) return;
  SpanData done;
  {
    std::lock_guard lock(mu_);
    // A second Finish returns here, so end is not overwritten and nothing is reported twice.
    if (finished_) return;
    finished_ = true;
    data_.end = tx_->clock->Now();
    // The snapshot is copied under mu_ and handed over after the lock is released, so the
    // transaction's lock is never taken while mu_ is held.
    done = data_;
  }
  // The root is recognised only by comparing ids with the transaction's rootSpanId.
  if (spanId_ == tx_->rootSpanId) {
    tx_->FinishRoot(std::move(done));
  } else {
    tx_->AddChild(std::move(done));
  }
}

std::string Span::TraceHeader() const {
  if (!tx_) return {};
  return FormatSentryTrace(tx_->traceId, spanId_, tx_->sampled);
}

std::string Span::Baggage() const {
  if (!tx_) return {};
  return FormatBaggage(tx_->dsc);
}

bool Span::IsSampled() const { return tx_ && tx_->sampled; }

std::string_view SpanStatusFromHTTP(int code) {
  // Worked cases: 302 gives "ok"; 404 gives "not_found"; 418 is not listed and falls to
  // "invalid_argument"; 502 gives "internal_error"; 0 or 600 give "unknown_error".
  if (code >= 100 && code < 400) return "ok";
  switch (code) {
    case 401:
      return "unauthenticated";
    case 403:
      return "permission_denied";
    case 404:
      return "not_found";
    case 409:
      return "already_exists";
    case 413:
      return "failed_precondition";
    case 429:
      return "resource_exhausted";
    case 499:
      return "cancelled";
    case 501:
      return "unimplemented";
    case 503:
      return "unavailable";
    case 504:
      return "deadline_exceeded";
    default:
      break;
  }
  if (code >= 400 && code < 500) return "invalid_argument";
  if (code >= 500 && code < 600) return "internal_error";
  return "unknown_error";
}

}  // namespace corvane::sentry
