#pragma once
// The interrupt and termination requests of the operating system, as an awaitable
// queue: SIGINT and SIGTERM on POSIX; on Windows the console's Ctrl+C and Ctrl+Break
// (interrupt) and its close, logoff and shutdown events (termination).

#include <memory>
#include <string>

#include "core/asio.h"

namespace corvane::supervisor {

class TerminationSignals {
 public:
  virtual ~TerminationSignals() = default;
  // The next signal's name: "interrupt" or "terminated". Ends with an empty name when
  // the subscription is cancelled.
  virtual Awaitable<std::string> Next() = 0;
  // Unsubscribes; a pending Next ends.
  virtual void Cancel() = 0;
};

std::unique_ptr<TerminationSignals> SubscribeTerminationSignals(const asio::any_io_executor& executor);

}  // namespace corvane::supervisor
