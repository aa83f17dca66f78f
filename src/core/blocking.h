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

// Runs fn() on the blocking pool; the awaiting coroutine resumes on its own executor.
template <class F>
auto RunBlocking(F fn) -> Awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto pool = BlockingPool().get_executor();
  if constexpr (std::is_void_v<R>) {
    co_await asio::co_spawn(pool, [](F f) -> Awaitable<void> { f(); co_return; }(std::move(fn)), asio::use_awaitable);
  } else {
    // co_spawn needs a default-constructible result; R (a Result<T>, say) may not be.
    auto result = co_await asio::co_spawn(
        pool, [](F f) -> Awaitable<std::optional<R>> { co_return std::optional<R>(f()); }(std::move(fn)),
        asio::use_awaitable);
    co_return std::move(*result);
  }
}

}  // namespace corvane
