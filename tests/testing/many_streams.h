#pragma once
// Many concurrent operator connections to an echo service, each with its own bytes,
// counted as intact when every byte came back in order.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/asio.h"
#include "testing/echo_service.h"

namespace corvane::testing {

// One connection: size bytes of its own (from seed) written while the echo is read.
inline Awaitable<bool> EchoedIntact(uint16_t port, uint32_t seed, std::size_t size) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto [connectError] = co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, kUseAwaitableTuple);
  if (connectError) co_return false;
  std::mt19937 gen(seed);
  std::string data(size, '\0');
  for (auto& c : data) c = static_cast<char>(gen());
  std::string back(data.size(), '\0');
  auto writing = asio::async_write(socket, asio::buffer(data), kUseAwaitableTuple);
  auto reading = asio::async_read(socket, asio::buffer(back), kUseAwaitableTuple);
  using asio::experimental::awaitable_operators::operator&&;
  auto both = std::move(writing) && std::move(reading);
  // The first result comes flattened, the second as its own tuple.
  auto [writeError, writtenBytes, readResult] = co_await std::move(both);
  co_return !writeError && !std::get<0>(readResult) && sha256(back) == sha256(data);
}

// count connections at once, size bytes each; how many came back intact.
inline Awaitable<int> ManyStreams(uint16_t port, int count, std::size_t size) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<std::future<bool>> results;
  for (int i = 0; i < count; ++i) {
    results.push_back(
        asio::co_spawn(executor, EchoedIntact(port, static_cast<uint32_t>(i + 1), size), asio::use_future));
  }
  int intact = 0;
  for (auto& result : results) {
    // Each future is ready once its coroutine ended; wait for it without blocking the loop.
    while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      asio::steady_timer pause(executor, std::chrono::milliseconds(10));
      co_await pause.async_wait(kUseAwaitableTuple);
    }
    if (result.get()) ++intact;
  }
  co_return intact;
}

// ManyStreams on a loop of its own for at most limit: how many came back intact, or
// nothing when they had not all ended by then.
inline std::optional<int> EchoManyStreams(uint16_t port, int count, std::size_t size, std::chrono::seconds limit) {
  asio::io_context io;
  auto future = asio::co_spawn(io, ManyStreams(port, count, size), asio::use_future);
  io.run_for(limit);
  if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return std::nullopt;
  return future.get();
}

}  // namespace corvane::testing
