#pragma once
// The shared record of one transaction: its identity, its sampling decision and dynamic
// sampling context (fixed when it starts), and the children finished so far. Every span of
// the transaction holds it; the root's Finish hands the finished tree to the sink.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/time.h"
#include "sentry/span.h"
#include "sentry/trace_headers.h"

namespace corvane::sentry {

struct TransactionData {
  std::string name;
  SpanData root;
  std::vector<SpanData> children;
  SamplingContext dsc;
};

// Receives finished sampled transactions (the client).
class TransactionSink {
 public:
  virtual ~TransactionSink() = default;
  virtual void SendTransaction(TransactionData tx) = 0;
};

namespace detail {

struct Transaction {
  // The service keeps no more children than this per transaction; later ones are dropped.
  static constexpr size_t kMaxChildren = 1000;

  std::string name;
  std::string traceId;
  std::string rootSpanId;
  bool sampled = false;
  SamplingContext dsc;
  std::shared_ptr<const Clock> clock;
  std::weak_ptr<TransactionSink> sink;

  void AddChild(SpanData child);
  void FinishRoot(SpanData root);

 private:
  std::mutex mu_;
  bool finished_ = false;
  std::vector<SpanData> children_;
};

}  // namespace detail

}  // namespace corvane::sentry
