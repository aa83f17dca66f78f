#pragma once
// Running blocking work (file systems, libcurl, firmware queries, process waits) off the
// event-loop threads, on one bounded pool, and awaiting its result.

#include <boost/asio/thread_pool.hpp>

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
  co_return co_await asio::co_spawn(
      BlockingPool().get_executor(), [](F f) -> Awaitable<R> { co_return f(); }(std::move(fn)), asio::use_awaitable);
}

}  // namespace corvane
