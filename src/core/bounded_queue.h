#pragma once
// A bounded first-in first-out queue between any threads and one or more coroutines that
// take from it, where a taker may give up (its scope is cancelled) at any moment.
//
// Boost.Asio's buffered channels are not used for this: in the Boost release we build on,
// cancelling a pending receive leaves a buffered channel refusing every try_send until the
// next receive starts, so a producer in that window sees "full" on an empty queue. Here a
// taker that gives up only drops its own wake-up ticket; the queue's state never depends
// on who is waiting.

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "core/asio.h"
#include "core/cancel_scope.h"
#include "core/wake_list.h"

namespace corvane {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Appends item; false (and item left unqueued) when capacity items are already queued.
  bool TryPush(T item) {
    {
      std::lock_guard lock(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    wakes_.WakeAll();
    return true;
  }

  // The oldest item, waiting for one; nullopt once scope is cancelled, leaving what is
  // queued to the next taker. An item is never lost to a taker that gave up.
  Awaitable<std::optional<T>> Pop(CancelScope& scope) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
      std::optional<T> item;
      WakeList::Ticket ticket;
      {
        std::lock_guard lock(mu_);
        if (scope.IsCancelled()) {
          // neither an item nor a ticket: the taker gives up
        } else if (items_.empty()) {
          ticket = wakes_.Take(executor);
        } else {
          item.emplace(std::move(items_.front()));
          items_.pop_front();
        }
      }
      if (!ticket) co_return item;
      const auto onCancel = scope.OnCancel([ticket] { ticket->try_send(ErrorCode{}); });
      auto woken = WakeList::Wait(ticket);
      co_await std::move(woken);
    }
  }

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::deque<T> items_;
  WakeList wakes_;
};

}  // namespace corvane
