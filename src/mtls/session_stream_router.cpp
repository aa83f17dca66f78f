/*
 * Hands streams from Deliver to Accept through a queue guarded by mu_. Each push wakes the waiting
 * Accept calls and each pop wakes the waiting deliveries, so both sides re-check the queue under
 * the lock. Close marks the router closed, closes the queued streams outside the lock and wakes
 * both lists, so every waiter sees closed_.
 */
#include "mtls/session_stream_router.h"

#include <vector>

#include "core/format.h"
#include "logger/logger.h"

namespace corvane::mtls {

namespace {

using asio::experimental::awaitable_operators::operator||;

Awaitable<bool> cancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

Awaitable<Result<Stream>> SessionStreamRouter::Accept() {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    WakeList::Ticket ticket;
    {
      std::lock_guard lock(mu_);
      if (!queue_.empty()) {
        Stream stream = std::move(queue_.front());
        queue_.pop_front();
        // Waking the deliveries lets a Deliver blocked on a full queue retry now that a slot is
        // free.
        deliveries_.WakeAll();
        co_return stream;
      }
      if (closed_) co_return Error::New("session stream router closed");
      ticket = acceptors_.Take(executor);
    }
    co_await WakeList::Wait(std::move(ticket));
    // A wake that comes from cancellation ends Accept with operation_aborted. Any other wake loops
    // back to check the queue again.
    if (co_await cancelled()) co_return Error::FromCode(asio::error::operation_aborted);
  }
}

void SessionStreamRouter::Close() {
  std::deque<Stream> queued;
  {
    std::lock_guard lock(mu_);
    // exchange lets only the first Close drain and wake; later calls return at once.
    if (closed_.exchange(true)) return;
    queued.swap(queue_);
  }
  for (Stream& stream : queued) stream.Close();
  acceptors_.WakeAll();
  deliveries_.WakeAll();
}

Awaitable<bool> SessionStreamRouter::Deliver(Stream& stream) {
  const auto executor = co_await asio::this_coro::executor;
  // The deadline is fixed once, so repeated wakes that find the queue full again never stretch the
  // total wait past 5s.
  const auto deadline = time_->MonotonicNow() + kOverflowWait;
  bool waited = false;
  for (;;) {
    WakeList::Ticket ticket;
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        ++dropsClosed_;
        co_return false;
      }
      if (queue_.size() < kCapacity) {
        queue_.push_back(std::move(stream));
        ++delivered_;
        acceptors_.WakeAll();
        co_return true;
      }
      if (!waited) {
        waited = true;
        // A delivery is counted at most once here, however many times it waits.
        ++backpressureWaits_;
      }
      if (time_->MonotonicNow() >= deadline) break;
      ticket = deliveries_.Take(executor);
    }
    const auto remaining = deadline - time_->MonotonicNow();
    // Whichever finishes first, the wake or the sleep for the time left, ends the wait, and the
    // loop checks the queue and the deadline again.
    auto woken = WakeList::Wait(std::move(ticket)) || time_->Sleep(remaining);
    co_await std::move(woken);
  }
  ++dropsOverflow_;
  logger::LogWarnf(
      "[PersistentAgentTunnel] session stream router overflow: handler failed to accept within {}, closing stream",
      Dur(kOverflowWait));
  co_return false;
}

RouterCounters SessionStreamRouter::Counters() const {
  return RouterCounters{.delivered = delivered_,
                        .backpressureWaits = backpressureWaits_,
                        .dropsOverflow = dropsOverflow_,
                        .dropsClosed = dropsClosed_};
}

}  // namespace corvane::mtls
