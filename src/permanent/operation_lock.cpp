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
    co_await WakeList::Wait(ticket);
  }
}

void OperationLock::release() {
  std::lock_guard lock(mu_);
  held_ = false;
  waiters_.WakeAll();
}

}  // namespace corvane::permanent
