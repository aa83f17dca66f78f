#pragma once
// Coroutines waiting for a change of some state that the caller's mutex guards (a queue
// gaining an item or room, a flag being set), across threads and without lost wake-ups.
//
// A waiter checks the state under its mutex and, when it must wait, takes a ticket before
// unlocking; it then awaits the ticket. Whoever changes the state calls WakeAll, which
// completes every ticket taken before it, so each waiter looks again. Waking all keeps a
// waiter that gave up (its wait was cancelled) from swallowing another's wake-up.

#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/asio.h"

namespace corvane {

class WakeList {
 public:
  using Ticket = std::shared_ptr<asio::experimental::concurrent_channel<void(ErrorCode)>>;

  // Call with the caller's mutex held, after seeing that the state requires waiting.
  Ticket Take(const asio::any_io_executor& executor);
  // Completes every ticket taken so far.
  void WakeAll();
  // Completes once woken, or when the awaiting coroutine is cancelled.
  static Awaitable<void> Wait(Ticket ticket);

 private:
  std::mutex mu_;
  std::vector<Ticket> waiting_;
};

}  // namespace corvane
