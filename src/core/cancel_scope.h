#pragma once
// A tree of cancellation signals: cancelling a scope cancels every scope below it.
//
// Scopes are shared between tasks and threads. Long waits select on Wait() (for example
// `co_await (op() || scope->Wait())`), and resources that must react at once register a
// callback with OnCancel (close a socket, cancel a timer: post to the resource's own
// executor from the callback).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "core/asio.h"
#include "core/error.h"

namespace corvane {

class CancelScope : public std::enable_shared_from_this<CancelScope> {
 public:
  // Unregisters its callback when destroyed. Move-only.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void Reset();

   private:
    friend class CancelScope;
    Registration(std::weak_ptr<CancelScope> scope, uint64_t id) : scope_(std::move(scope)), id_(id) {}
    std::weak_ptr<CancelScope> scope_;
    uint64_t id_ = 0;
  };

  static std::shared_ptr<CancelScope> New();
  // A scope cancelled with this one (or by itself).
  std::shared_ptr<CancelScope> Child();

  // Idempotent; runs the callbacks once, on the calling thread, outside any lock.
  void Cancel();
  bool IsCancelled() const;

  // Runs fn on cancellation (at once, on this thread, when already cancelled). fn must
  // own what it touches (capture shared or weak pointers): it may run on any thread.
  [[nodiscard]] Registration OnCancel(std::function<void()> fn);

  // Completes when the scope is cancelled (at once when it already is).
  Awaitable<void> Wait();

  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;
  ~CancelScope() = default;

 private:
  CancelScope() = default;
  void unregister(uint64_t id);

  mutable std::mutex mu_;
  bool cancelled_ = false;
  uint64_t nextID_ = 1;
  std::map<uint64_t, std::function<void()>> callbacks_;
  Registration parent_;
};

using CancelScopePtr = std::shared_ptr<CancelScope>;

// What work ended by its scope's cancellation returns ("context canceled").
const Error& ErrContextCanceled();

}  // namespace corvane
