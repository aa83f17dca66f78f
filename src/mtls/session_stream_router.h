#pragma once
// SessionStreamRouter: the acceptor of one name registered on the persistent tunnel. The
// tunnel's dispatcher delivers the streams routed to the name; the session (or permanent
// tunnel) that registered it accepts them. A bounded queue sits in between, so a session
// that does not accept holds at most kCapacity streams and never blocks another's.
//
// Thread-safe: delivery, Accept and Close may run on any executors.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>

#include "core/stream_acceptor.h"
#include "core/time_source.h"
#include "core/wake_list.h"

namespace corvane::mtls {

struct RouterCounters {
  uint64_t delivered = 0;          // streams handed over
  uint64_t backpressureWaits = 0;  // deliveries that found the queue full
  uint64_t dropsOverflow = 0;      // deliveries given up after waiting for room
  uint64_t dropsClosed = 0;        // deliveries to a closed router
};

class SessionStreamRouter final : public StreamAcceptor {
 public:
  static constexpr std::size_t kCapacity = 256;
  static constexpr std::chrono::seconds kOverflowWait{5};

  explicit SessionStreamRouter(TimeSourcePtr time) : time_(std::move(time)) {}
  ~SessionStreamRouter() override { Close(); }

  // The next delivered stream; "session stream router closed" once closed.
  Awaitable<Result<Stream>> Accept() override;
  // First call only: closes every stream still queued and ends pending accepts.
  void Close() override;
  bool IsClosed() const override { return closed_; }

  // Queues stream, waiting up to kOverflowWait for room. True: the router took it. False:
  // it was dropped (closed router, or no room in time) and stays the caller's to close.
  Awaitable<bool> Deliver(Stream& stream);

  RouterCounters Counters() const;

 private:
  const TimeSourcePtr time_;
  mutable std::mutex mu_;  // guards queue_ and the decision to close
  std::deque<Stream> queue_;
  std::atomic<bool> closed_{false};
  WakeList acceptors_;   // Accept calls waiting for a stream
  WakeList deliveries_;  // deliveries waiting for room
  std::atomic<uint64_t> delivered_{0};
  std::atomic<uint64_t> backpressureWaits_{0};
  std::atomic<uint64_t> dropsOverflow_{0};
  std::atomic<uint64_t> dropsClosed_{0};
};

}  // namespace corvane::mtls
