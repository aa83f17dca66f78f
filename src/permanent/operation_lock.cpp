/*
 * Acquire takes the lock when it is free; otherwise it queues a wake ticket and tries again once
 * woken. Release frees the lock and wakes the waiters.
 */
#include "permanent/operation_lock.h"

namespace corvane::permanent {

Awaitable<OperationLock::Held> OperationLock::Acquire() {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    WakeList::Ticket ticket;
    {
      std::lock_guard lock(mu_);
      if (!held_) {
        held_ = true;
        co_return Held(this);
      }
      ticket = waiters_.Take(executor);
    }
    auto woken = WakeList::Wait(std::move(ticket));
    co_await std::move(woken);
  }
}

void OperationLock::release() {
  std::lock_guard lock(mu_);
  held_ = false;
  // Every waiter wakes and competes again in Acquire; each one that loses takes a new ticket and
  // waits again.
  waiters_.WakeAll();
}

}  // namespace corvane::permanent
