#pragma once
// One SOCKS5 client connection over an in-memory pipe: sends bytes to a server side and
// reads all it answers until that side is done and the connection is closed.

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <functional>
#include <string>

#include "core/pipe_stream.h"
#include "core/task_group.h"

namespace corvane::testing {

// serve runs on the server's end, which is closed when serve returns.
inline Awaitable<std::string> ExchangeWithServer(std::function<Awaitable<void>(Stream&)> serve, std::string bytes) {
  const auto executor = co_await asio::this_coro::executor;
  auto [client, server] = MakePipe(executor);
  TaskGroup serving;
  auto run = [serve](Stream conn) -> Awaitable<void> {
    auto serving = serve(conn);
    co_await std::move(serving);
    conn.Close();
  };
  serving.Spawn(executor, run(std::move(server)));
  co_await asio::async_write(client, asio::buffer(bytes), kUseAwaitableTuple);
  std::string answer;
  co_await asio::async_read(client, asio::dynamic_buffer(answer), kUseAwaitableTuple);
  co_await serving.Wait();
  co_return answer;
}

}  // namespace corvane::testing
