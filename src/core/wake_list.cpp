/*
 * Each ticket is a one-slot channel, so a wake sent before its waiter awaits is kept rather than
 * lost.
 */
#include "core/wake_list.h"

namespace corvane {

WakeList::Ticket WakeList::Take(const asio::any_io_executor& executor) {
  auto ticket = std::make_shared<Ticket::element_type>(executor, 1);
  std::lock_guard lock(mu_);
  waiting_.push_back(ticket);
  return ticket;
}

void WakeList::WakeAll() {
  std::vector<Ticket> woken;
  {
    std::lock_guard lock(mu_);
    // Tickets are completed outside the lock; a ticket taken after this swap waits for the next
    // WakeAll.
    woken.swap(waiting_);
  }
  for (const Ticket& ticket : woken) ticket->try_send(ErrorCode{});
}

Awaitable<void> WakeList::Wait(Ticket ticket) { co_await ticket->async_receive(kUseAwaitableTuple); }

}  // namespace corvane
