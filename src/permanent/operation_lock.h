#pragma once
// One operation at a time across coroutines: establishing, closing and stopping tunnels
// wait for each other, while no thread is blocked and no mutex is held across a wait.

#include <memory>
#include <mutex>

#include "core/asio.h"
#include "core/wake_list.h"

namespace corvane::permanent {

class OperationLock {
 public:
  // Releases the lock when destroyed.
  class Held {
   public:
    explicit Held(OperationLock* lock) : lock_(lock) {}
    Held(Held&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (lock_) lock_->release();
    }

   private:
    OperationLock* lock_;
  };

  // Completes once the caller holds the lock.
  Awaitable<Held> Acquire();

 private:
  void release();

  std::mutex mu_;
  bool held_ = false;
  WakeList waiters_;
};

}  // namespace corvane::permanent
