#pragma once
// Running blocking work (file systems, libcurl, firmware queries, process waits) off the
// event-loop threads, on one bounded pool, and awaiting its result.

#include <boost/asio/thread_pool.hpp>

#include <optional>
#include <type_traits>
#include <utility>

#include "core/asio.h"

namespace corvane {

// The process's pool for blocking work.
asio::thread_pool& BlockingPool();

// Called after each piece of blocking work: releases the per-thread state OpenSSL keeps
// (error queue, random generator). OpenSSL frees it only when a thread ends, which the
// process's exit does not reliably wait for, so it would outlive the work as a leak.
void EndBlockingWork();

// Runs fn() on the blocking pool without waiting for it.
template <class F>
void PostBlocking(F fn) {
  asio::post(BlockingPool(), [fn = std::move(fn)]() mutable {
    fn();
    EndBlockingWork();
  });
}

// Runs fn() on pool; the awaiting coroutine resumes on its own executor. For services
// with a pool of their own, so that their work cannot hold every thread of the
// process's blocking pool.
template <class F>
auto RunBlocking(asio::thread_pool& pool, F fn) -> Awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto executor = pool.get_executor();
  if constexpr (std::is_void_v<R>) {
    co_await asio::co_spawn(
        executor,
        [](F f) -> Awaitable<void> {
          f();
          EndBlockingWork();
          co_return;
        }(std::move(fn)),
        asio::use_awaitable);
  } else {
    // co_spawn needs a default-constructible result; R (a Result<T>, say) may not be.
    auto result = co_await asio::co_spawn(
        executor,
        [](F f) -> Awaitable<std::optional<R>> {
          std::optional<R> result(f());
          EndBlockingWork();
          co_return result;
        }(std::move(fn)),
        asio::use_awaitable);
    co_return std::move(*result);
  }
}

// Runs fn() on the blocking pool; the awaiting coroutine resumes on its own executor.
template <class F>
auto RunBlocking(F fn) -> Awaitable<std::invoke_result_t<F&>> {
  return RunBlocking(BlockingPool(), std::move(fn));
}

}  // namespace corvane
