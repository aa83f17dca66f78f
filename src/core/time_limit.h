#pragma once
// Ending one asynchronous operation early: when a time limit passes, or when a scope is
// cancelled. The operation is then cancelled: the operations inside it end with errors
// instead of throwing, and its own result is dropped.

#include <chrono>
#include <optional>

#include "core/asio.h"
#include "core/cancel_scope.h"
#include "core/error.h"
#include "core/time_source.h"

namespace corvane {

namespace detail {

// op's result, or nothing when other completes first.
template <class T, class Other>
Awaitable<std::optional<Result<T>>> UnlessFirst(Awaitable<Result<T>> op, Other other) {
  using asio::experimental::awaitable_operators::operator||;
  std::optional<Result<T>> out;
  auto attempt = [](Awaitable<Result<T>> op, std::optional<Result<T>>& out) -> Awaitable<void> {
    co_await asio::this_coro::throw_if_cancelled(false);
    out.emplace(co_await std::move(op));
  }(std::move(op), out);
  auto raced = std::move(attempt) || std::move(other);
  const auto winner = co_await std::move(raced);
  if (winner.index() == 1) out.reset();
  co_return out;
}

}  // namespace detail

// op's result, or the stream timeout error (IsTimeout) when limit passes first, by time.
template <class T>
Awaitable<Result<T>> WithinLimit(std::chrono::nanoseconds limit, Awaitable<Result<T>> op,
                                 TimeSourcePtr time = DefaultTimeSource()) {
  auto timer = time->MakeTimer(co_await asio::this_coro::executor);
  timer->ExpiresAt(time->After(limit));
  auto expiry = timer->async_wait(kUseAwaitableTuple);
  auto raced = detail::UnlessFirst(std::move(op), std::move(expiry));
  auto out = co_await std::move(raced);
  if (!out) co_return Error::FromCode(make_error_code(StreamErrc::timeout));
  co_return std::move(*out);
}

// op's result, or whenCancelled as soon as scope is cancelled (at once when it already is).
template <class T>
Awaitable<Result<T>> UnlessCancelled(CancelScopePtr scope, Awaitable<Result<T>> op, Error whenCancelled) {
  auto raced = detail::UnlessFirst(std::move(op), scope->Wait());
  auto out = co_await std::move(raced);
  if (!out) co_return whenCancelled;
  co_return std::move(*out);
}

}  // namespace corvane
