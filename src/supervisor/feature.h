#pragma once
// A feature hosted by the subprocess runtime.

#include <string>

#include "core/asio.h"
#include "core/cancel_scope.h"
#include "core/error.h"

namespace corvane::supervisor {

class Feature {
 public:
  virtual ~Feature() = default;
  // The subprocess name, also the name of its log files.
  virtual std::string Name() const = 0;
  // Brings the feature up under ctx; returns once it is running. Cancelling ctx makes a
  // start that is still waiting give up.
  virtual Awaitable<Error> Start(CancelScopePtr ctx) = 0;
  // Tears the feature down; safe to call more than once, also concurrently.
  virtual Awaitable<Error> Stop() = 0;
  virtual std::string Version() const = 0;
};

}  // namespace corvane::supervisor
