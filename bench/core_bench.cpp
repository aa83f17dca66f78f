// Throughput of the stream layer itself, the floor under every tunnel: bytes moved
// through Copy between in-memory pipes and over loopback TCP.

#include <benchmark/benchmark.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/copy.h"
#include "core/pipe_stream.h"
#include "core/socket_stream.h"

namespace corvane {
namespace {

using asio::experimental::awaitable_operators::operator&&;

constexpr std::size_t kTransfer = 64 << 20;

Awaitable<void> Produce(Stream& out, std::size_t total) {
  std::vector<char> chunk(64 * 1024, 'x');
  for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
    co_await asio::async_write(out, asio::buffer(chunk), asio::use_awaitable);
  }
  out.ShutdownSend();
}

Awaitable<void> Drain(Stream& in) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto [ec, n] = co_await in.async_read_some(asio::buffer(buf), kUseAwaitableTuple);
    if (ec) co_return;
  }
}

Awaitable<void> Relay(Stream& dst, Stream& src) {
  co_await Copy(dst, src);
  dst.ShutdownSend();
}

void BM_CopyThroughPipes(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context io;
    auto [srcWriter, src] = MakePipe(io.get_executor(), PipeOptions{.capacity = 256 * 1024});
    auto [dst, dstReader] = MakePipe(io.get_executor(), PipeOptions{.capacity = 256 * 1024});
    asio::co_spawn(io, Produce(srcWriter, kTransfer) && Relay(dst, src) && Drain(dstReader), asio::detached);
    io.run();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
}
BENCHMARK(BM_CopyThroughPipes)->Unit(benchmark::kMillisecond);

Awaitable<void> TcpRound(std::size_t total) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(ex);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  auto server = co_await acceptor.async_accept(asio::use_awaitable);
  Stream a = MakeTcpStream(std::move(client));
  Stream b = MakeTcpStream(std::move(server));
  co_await (Produce(a, total) && Drain(b));
}

void BM_LoopbackTcp(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context io;
    asio::co_spawn(io, TcpRound(kTransfer), asio::detached);
    io.run();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
}
BENCHMARK(BM_LoopbackTcp)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane
