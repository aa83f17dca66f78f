#pragma once
// Values and helpers the feature's test files share: bounds of the asynchronous tests,
// fixed instants and clocks, the two agents of the permanent-tunnel tests, and the
// services of a session with no drives.

#include <chrono>
#include <cstdint>
#include <memory>

#include "core/error.h"
#include "core/time.h"
#include "fileserver/server.h"
#include "tunnels/log_capture.h"
#include "tunnels/session_streams.h"

namespace corvane::tunnels::testing {

// What one awaited step may take, and, above the sum of the bounds a failing test waits
// out, what a whole test may take.
inline constexpr auto kBound = std::chrono::seconds(10);
inline constexpr auto kTestLimit = std::chrono::seconds(60);

// Expiry times well behind and well ahead of any test run.
inline const Time kPast = Time::FromUnix(1'600'000'000);
inline const Time kFuture = Time::FromUnix(4'000'000'000);

// The instant a FixedClock shows.
inline constexpr int64_t kNow = 1'700'000'000;  // 2023-11-14T22:13:20Z

class FixedClock final : public Clock {
 public:
  Time Now() const override { return Time::FromUnix(kNow); }
};

// This agent and the other end of its permanent tunnels.
inline constexpr const char* kSelf = "agent-b";
inline constexpr const char* kPeer = "agent-a";

// The services of a session whose file server has no drives, logging into log.
inline SessionServices ServicesWith(LogCapture& log, std::shared_ptr<sessionproxy::ProxyManager> proxies = nullptr) {
  return SessionServices{.fileServer = fileserver::NewUnavailableServer(Error::New("no drives here")),
                         .clock = DefaultClock(),
                         .log = log.sink(),
                         .proxies = std::move(proxies)};
}

}  // namespace corvane::tunnels::testing
