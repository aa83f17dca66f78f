#pragma once
// Delivery of envelopes: one worker thread sends them one at a time from a bounded queue.
// When the queue is full the newest envelope is dropped and counted; uploads of a category
// the service has rate-limited are dropped while the back-off lasts. Callers never wait on
// the network except in Flush.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.h"
#include "core/time.h"
#include "sentry/rate_limits.h"

namespace corvane::sentry {

// The service's answer to one upload: the status and the headers that ask for back-off.
struct SendResponse {
  long status = 0;
  std::string retryAfter;
  std::string rateLimits;  // "X-Sentry-Rate-Limits"
};

// Performs one upload at a time on the transport's worker thread.
class Sender {
 public:
  virtual ~Sender() = default;
  // Blocks until the service answers, the upload fails, or Abort is called.
  virtual Result<SendResponse> Send(const std::string& body) = 0;
  // From any thread: makes the current and every later Send end promptly.
  virtual void Abort() = 0;
};

// Diagnostic lines of the client's debug mode; empty when off.
using DebugLog = std::function<void(std::string_view)>;

class Transport {
 public:
  static constexpr size_t kDefaultCapacity = 100;

  Transport(std::unique_ptr<Sender> sender, std::shared_ptr<const Clock> clock, DebugLog debug,
            size_t capacity = kDefaultCapacity);
  // Aborts the upload in flight and discards what is still queued.
  ~Transport();

  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Queues one envelope of the given rate-limit category. False, counted as dropped, when
  // the queue is full or the category is rate-limited.
  bool Enqueue(std::string_view category, std::string body);
  // Waits until the queue is empty and no upload is in flight, or the timeout passes.
  // True when everything queued before the call has been handed to the service (answered
  // or failed); false on timeout.
  bool Flush(std::chrono::milliseconds timeout);

  uint64_t Dropped() const;

 private:
  struct Queued {
    std::string category;
    std::string body;
  };

  void run();
  void send(const Queued& item);

  const std::unique_ptr<Sender> sender_;
  const std::shared_ptr<const Clock> clock_;
  const DebugLog debug_;
  const size_t capacity_;

  mutable std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::deque<Queued> queue_;
  bool inFlight_ = false;
  bool stopping_ = false;
  uint64_t dropped_ = 0;
  RateLimits limits_;

  std::thread worker_;  // last: starts after everything it uses exists
};

}  // namespace corvane::sentry
