/*
 * Collects the finished children of one transaction and, when the root finishes, sends the root
 * and children to the sink. This happens only if the transaction is sampled and the sink still
 * exists.
 */
#include "sentry/transaction.h"

namespace corvane::sentry::detail {

void Transaction::AddChild(SpanData child) {
  if (!sampled) return;
  std::lock_guard lock(mu_);
  if (!finished_ && children_.size() < kMaxChildren) children_.push_back(std::move(child));
}

void Transaction::FinishRoot(SpanData root) {
  std::vector<SpanData> children;
  {
    std::lock_guard lock(mu_);
    // Setting finished_ under the lock closes the list, so a child that finishes later is dropped
    // by AddChild.
    finished_ = true;
    children.swap(children_);
  }
  if (!sampled) return;
  if (const auto target = sink.lock()) {
    target->SendTransaction(TransactionData{name, std::move(root), std::move(children), dsc});
  }
}

}  // namespace corvane::sentry::detail
