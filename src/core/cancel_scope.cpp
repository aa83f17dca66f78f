/*
 * Implements the cancellation tree: each scope keeps its callbacks in a map keyed by an increasing
 * id under its mutex. Cancel swaps that map out and runs it once. A Registration holds a weak
 * pointer and an id, so dropping it erases its callback while the scope still exists. Child links
 * a new scope to its parent through such a registration, and Wait turns the signal into an
 * awaitable through a one-slot channel.
 */
#include "core/cancel_scope.h"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <vector>

namespace corvane {

// The moved-from registration's id becomes 0, so its destructor does nothing and the callback is
// unregistered only once.
CancelScope::Registration::Registration(Registration&& other) noexcept
    : scope_(std::move(other.scope_)), id_(std::exchange(other.id_, 0)) {}

CancelScope::Registration& CancelScope::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    // The callback this registration already held is dropped first; otherwise it would stay
    // registered with nothing left able to remove it.
    Reset();
    scope_ = std::move(other.scope_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancelScope::Registration::~Registration() { Reset(); }

void CancelScope::Registration::Reset() {
  // Id 0 marks an empty registration: default-made, moved from, already reset, or returned by
  // OnCancel after cancellation. Ids start at 1, so no real registration has 0.
  if (id_ == 0) return;
  // A destroyed scope has nothing to erase, and after Cancel the map has been swapped out, so the
  // erase finds nothing.
  if (auto scope = scope_.lock()) scope->unregister(id_);
  scope_.reset();
  id_ = 0;
}

// The constructor is private, so make_shared cannot reach it; the shared_ptr made here is what
// lets weak_from_this work in OnCancel.
std::shared_ptr<CancelScope> CancelScope::New() { return std::shared_ptr<CancelScope>(new CancelScope()); }

std::shared_ptr<CancelScope> CancelScope::Child() {
  auto child = New();
  std::weak_ptr<CancelScope> weakChild = child;
  // Only a weak pointer is captured, so the parent's callback map does not keep the child alive.
  // parent_ removes the callback when the child is destroyed. An already cancelled parent runs
  // this callback at once, so the child starts out cancelled.
  child->parent_ = OnCancel([weakChild] {
    if (auto c = weakChild.lock()) c->Cancel();
  });
  return child;
}

void CancelScope::Cancel() {
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    // Swapping under the lock lets the callbacks run unlocked, so one may call back into this
    // scope without deadlocking on the non-recursive mutex. They run in id order, which is
    // registration order.
    callbacks.swap(callbacks_);
  }
  for (auto& [id, fn] : callbacks) fn();
}

bool CancelScope::IsCancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

CancelScope::Registration CancelScope::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!cancelled_) {
      const uint64_t id = nextID_++;
      callbacks_.emplace(id, std::move(fn));
      return Registration(weak_from_this(), id);
    }
  }
  // When the scope is already cancelled, fn runs here, outside the lock, and the returned
  // registration is empty.
  fn();
  return Registration();
}

void CancelScope::unregister(uint64_t id) {
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

Awaitable<void> CancelScope::Wait() {
  using Channel = asio::experimental::concurrent_channel<void(ErrorCode)>;
  auto channel = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
  auto registration = OnCancel([channel] { channel->try_send(ErrorCode{}); });
  // The channel buffers one signal, so a cancellation between registering and waiting
  // is not lost.
  co_await channel->async_receive(kUseAwaitableTuple);
}

const Error& ErrContextCanceled() {
  static const Error err = Error::New("context canceled");
  return err;
}

}  // namespace corvane
