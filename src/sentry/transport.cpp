/*
 * A producer-consumer queue. Enqueue appends under mu_ and signals work_. The worker in run takes
 * one item at a time and sends it with the lock released, and idle_ wakes Flush after each upload.
 * Rate limits are checked on enqueue and again just before sending, and each service answer
 * updates them. The destructor sets stopping_, aborts the sender and joins the worker.
 */
#include "sentry/transport.h"

#include <fmt/format.h>

namespace corvane::sentry {

Transport::Transport(std::unique_ptr<Sender> sender, std::shared_ptr<const Clock> clock, DebugLog debug,
                     size_t capacity)
    : sender_(std::move(sender)),
      clock_(std::move(clock)),
      debug_(std::move(debug)),
      capacity_(capacity),
      worker_([this] { run(); }) {}

Transport::~Transport() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // Abort comes before join so that a Send blocked on the network returns and join does not wait
  // on it.
  sender_->Abort();
  work_.notify_all();
  worker_.join();
}

bool Transport::Enqueue(std::string_view category, std::string body) {
  std::string_view refused;
  {
    std::lock_guard lock(mu_);
    if (limits_.IsLimited(category, clock_->Now())) {
      refused = "rate limited";
    } else if (queue_.size() >= capacity_) {
      refused = "the queue is full";
    } else {
      queue_.push_back(Queued{std::string(category), std::move(body)});
    }
    if (!refused.empty()) ++dropped_;
  }
  if (refused.empty()) {
    work_.notify_one();
    return true;
  }
  // The debug callback runs after the lock is released, so it never executes under mu_.
  if (debug_) debug_(fmt::format("dropped an envelope ({}): {}", category, refused));
  return false;
}

bool Transport::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The predicate is true at once when nothing is queued. Because inFlight_ stays true from pop
  // until the send ends, Flush cannot return while the last envelope is still being sent.
  return idle_.wait_for(lock, timeout, [this] { return queue_.empty() && !inFlight_; });
}

uint64_t Transport::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void Transport::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // Stopping wins over pending work; whatever is still queued is discarded after the loop.
    if (stopping_) break;
    Queued item = std::move(queue_.front());
    queue_.pop_front();
    inFlight_ = true;
    // The lock is dropped during the upload so that Enqueue, Flush and Dropped are not blocked by
    // the network.
    lock.unlock();
    send(item);
    lock.lock();
    inFlight_ = false;
    idle_.notify_all();
  }
  queue_.clear();
  inFlight_ = false;
  // Flush waiters are woken once more so they see the now-empty queue instead of waiting out their
  // timeout.
  idle_.notify_all();
}

void Transport::send(const Queued& item) {
  bool limited = false;
  {
    // A back-off that began after the envelope was queued still applies to it.
    std::lock_guard lock(mu_);
    limited = limits_.IsLimited(item.category, clock_->Now());
    if (limited) ++dropped_;
  }
  if (limited) {
    if (debug_) debug_(fmt::format("dropped an envelope ({}): rate limited", item.category));
    return;
  }
  const Result<SendResponse> response = sender_->Send(item.body);
  // A failed upload is neither retried nor counted as dropped, and it leaves the rate limits
  // unchanged.
  if (!response) {
    if (debug_) debug_(fmt::format("sending an envelope ({}) failed: {}", item.category, response.error()));
    return;
  }
  if (debug_) debug_(fmt::format("sent an envelope ({}): HTTP {}", item.category, response->status));
  std::lock_guard lock(mu_);
  // Retry-After and rate-limit headers from this answer govern the next enqueues and sends.
  limits_.Update(response->status, response->retryAfter, response->rateLimits, clock_->Now());
}

}  // namespace corvane::sentry
