#pragma once
// How the tunnels measure time and wait: real time unless a test replaces it, so retry
// schedules, back-off and time limits are checked without sleeping.

#include <chrono>
#include <functional>

#include "core/asio.h"

namespace corvane::mtls {

struct Timing {
  std::function<std::chrono::steady_clock::time_point()> now;
  // Completes after d; a cancelled wait (for example the loser of `||`) ends early.
  std::function<Awaitable<void>(std::chrono::nanoseconds d)> sleep;
  static Timing Real();
};

}  // namespace corvane::mtls
