#pragma once
// Runs a coroutine to completion on a private single-threaded io_context, with a bound
// so that a hang fails the test instead of the suite.

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <type_traits>

#include "core/asio.h"

// ASSERT_* cannot leave a coroutine: record the failure and co_return.
#define CO_REQUIRE(cond)                 \
  do {                                   \
    if (!(cond)) {                       \
      ADD_FAILURE() << "failed: " #cond; \
      co_return;                         \
    }                                    \
  } while (0)

namespace corvane::testing {

template <class T, class Factory>
T RunCoroutine(asio::io_context& io, Factory&& make, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  if constexpr (!std::is_void_v<T> && !std::is_default_constructible_v<T>) {
    // Asio's futures need a default-constructible result: carry it out by hand.
    std::optional<T> out;
    RunCoroutine<void>(
        io, [&]() -> Awaitable<void> { out.emplace(co_await make()); }, limit);
    return std::move(*out);
  } else {
    auto future = asio::co_spawn(io, std::forward<Factory>(make)(), asio::use_future);
    io.restart();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "coroutine did not finish within " << limit.count() << " ms";
        io.stop();
        std::abort();  // the coroutine still references test state: no safe way to continue
      }
      io.run_one_for(std::chrono::milliseconds(50));
    }
    return future.get();
  }
}

// Lets the handlers already queued on the calling coroutine's executor run first.
inline Awaitable<void> YieldOnce() {
  const auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
}

// Runs make() (returning Awaitable<void>) to completion.
template <class Factory>
void RunAsync(asio::io_context& io, Factory&& make, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  RunCoroutine<void>(io, std::forward<Factory>(make), limit);
}

}  // namespace corvane::testing
