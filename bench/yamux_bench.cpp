// The stream multiplexer: one stream and 64 parallel streams over loopback TCP and
// loopback mutual TLS (each next to the raw connection in the same run) and over an
// in-memory pipe; HashiCorp's Go implementation doing the same transfers over loopback
// TLS (when YAMUX_GO_PEER names the Go peer of the interop tests); open+close rate; heap
// bytes and allocations per idle stream and per data frame. Every figure is the median
// of several runs.
//
// Transfers run with both ends on one thread (threads:1, the CPU cost undiluted) and
// with each end on its own thread and io_context (threads:2, as the agent and the jump
// proxy run, and as the Go peer runs its two ends on all cores). Times cover the
// transfer only, not connecting or handshakes, as the Go peer's do; cpu_ms_per_GiB is
// the CPU time of every thread of the process per GiB transferred.

#include <benchmark/benchmark.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <stdio.h>
#include <stdlib.h>

#include <cstdlib>
#include <string>

#include "core/pipe_stream.h"
#include "counting_allocator.h"
#include "transfer.h"
#include "yamux/session.h"

namespace corvane::yamux {
namespace {

using bench::AllocationCount;
using bench::EndLoops;
using bench::TransferMeter;

constexpr std::size_t kPerStream = 32 << 20;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

enum class Transport { kPipe, kTcp, kTls };

// The pipe's two ends share one executor, so it runs on one thread only.
std::pair<Stream, Stream> makePair(EndLoops& loops, Transport transport) {
  switch (transport) {
    case Transport::kTcp:
      return bench::TcpPair(loops);
    case Transport::kTls:
      return bench::TlsPair(loops);
    case Transport::kPipe:
      break;
  }
  PipeOptions options;
  options.capacity = 256 * 1024;
  return MakePipe(loops.Receiver().get_executor(), options);
}

// Sums of the transfers of one benchmark row.
struct Totals {
  double cpuSeconds = 0;
  std::size_t bytes = 0;
  std::size_t allocs = 0;

  void Add(const TransferMeter& meter, std::size_t transferred, std::size_t allocations) {
    cpuSeconds += meter.CpuSeconds();
    bytes += transferred;
    allocs += allocations;
  }
  void Report(benchmark::State& state, const char* allocCounter) const {
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["cpu_ms_per_GiB"] = 1000 * cpuSeconds / (static_cast<double>(bytes) / kGiB);
    state.counters[allocCounter] = static_cast<double>(allocs) / (static_cast<double>(bytes) / (16 * 1024));
  }
};

Awaitable<void> send(Stream s, std::size_t total) {
  std::vector<char> chunk(64 * 1024, 'x');
  for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(chunk), kUseAwaitableTuple);
    if (ec) co_return;
  }
}

Awaitable<void> receive(Stream s, std::size_t total, int& left) {
  std::vector<char> buf(64 * 1024);
  for (std::size_t got = 0; got < total;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUseAwaitableTuple);
    if (ec) break;
    got += n;
  }
  --left;
}

Awaitable<void> acceptAndReceive(Session& server, int streams, std::size_t total, int& left) {
  for (int i = 0; i < streams; ++i) {
    auto s = co_await server.Accept();
    if (!s.ok()) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, receive(std::move(s.value()), total, left), asio::detached);
  }
}

Awaitable<void> openAndSend(Session& client, int streams, std::size_t total) {
  for (int i = 0; i < streams; ++i) {
    auto s = co_await client.Open();
    if (!s.ok()) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, send(std::move(s.value()), total), asio::detached);
  }
}

// Streams of 1 MiB each when there are several, else one of kPerStream: the same bytes
// as the Go peer's rows.
void runMux(benchmark::State& state, Transport transport, int streams, int threads) {
  const std::size_t perStream = kPerStream / static_cast<std::size_t>(streams) * (streams > 1 ? 2 : 1);
  Totals totals;
  for (auto _ : state) {
    EndLoops loops(threads);
    auto [a, b] = makePair(loops, transport);
    auto client = std::move(Session::Client(std::move(a), SessionTunnelConfig()).value());
    auto server = std::move(Session::Server(std::move(b), SessionTunnelConfig()).value());
    int left = streams;
    TransferMeter meter;
    meter.Start();
    const std::size_t before = AllocationCount();
    asio::co_spawn(loops.Receiver(), acceptAndReceive(server, streams, perStream, left), asio::detached);
    asio::co_spawn(loops.Sender(), openAndSend(client, streams, perStream), asio::detached);
    loops.Start();
    loops.Until([&] { return left == 0; });
    meter.Stop();
    totals.Add(meter, streams * perStream, AllocationCount() - before);
    state.SetIterationTime(meter.Seconds());
    client.Close();
    server.Close();
    loops.Finish();
  }
  totals.Report(state, "allocs_per_16KiB_frame");
}

void runRaw(benchmark::State& state, Transport transport, int threads) {
  Totals totals;
  for (auto _ : state) {
    EndLoops loops(threads);
    auto [a, b] = makePair(loops, transport);
    int left = 1;
    TransferMeter meter;
    meter.Start();
    const std::size_t before = AllocationCount();
    asio::co_spawn(loops.Sender(), send(std::move(a), kPerStream), asio::detached);
    asio::co_spawn(loops.Receiver(), receive(std::move(b), kPerStream, left), asio::detached);
    loops.Start();
    loops.Until([&] { return left == 0; });
    meter.Stop();
    totals.Add(meter, kPerStream, AllocationCount() - before);
    state.SetIterationTime(meter.Seconds());
    loops.Finish();
  }
  // The transport's own share, for the multiplexer's figure to be read against.
  totals.Report(state, "allocs_per_16KiB");
}

int threadsArg(const benchmark::State& state, int index) { return static_cast<int>(state.range(index)); }

void BM_RawTcp(benchmark::State& state) { runRaw(state, Transport::kTcp, threadsArg(state, 0)); }
void BM_RawTls(benchmark::State& state) { runRaw(state, Transport::kTls, threadsArg(state, 0)); }
void BM_YamuxTcp(benchmark::State& state) {
  runMux(state, Transport::kTcp, static_cast<int>(state.range(0)), threadsArg(state, 1));
}
void BM_YamuxTls(benchmark::State& state) {
  runMux(state, Transport::kTls, static_cast<int>(state.range(0)), threadsArg(state, 1));
}
void BM_YamuxPipe(benchmark::State& state) { runMux(state, Transport::kPipe, static_cast<int>(state.range(0)), 1); }

// The Go peer transfers the same bytes in its own process over loopback TLS (streams 0:
// the TLS connection without yamux), with our sessions' maximum stream window, its two
// ends on all cores, and reports the seconds and the CPU seconds the transfer took.
void runGo(benchmark::State& state, int streams) {
  const char* peer = std::getenv("YAMUX_GO_PEER");
  if (peer == nullptr) {
    state.SkipWithError("YAMUX_GO_PEER is not set");
    return;
  }
  const std::size_t total = streams > 1 ? 2 * kPerStream : kPerStream;
  const std::string& d = bench::TestPkiDir();
  const std::string command = std::string(peer) + " -bench -bench-streams " + std::to_string(streams) +
                              " -bench-bytes " + std::to_string(total) + " -bench-window " +
                              std::to_string(SessionTunnelConfig().maxStreamWindowSize) + " -ca " + d +
                              "/ca.pem -cert " + d + "/client.pem -key " + d + "/client.key";
  double cpuTotal = 0;
  for (auto _ : state) {
    FILE* out = popen(command.c_str(), "r");
    double seconds = 0, cpu = 0;
    if (out == nullptr || fscanf(out, "SECONDS %lf CPU %lf", &seconds, &cpu) != 2 || pclose(out) != 0 || seconds <= 0) {
      state.SkipWithError("the Go peer failed");
      return;
    }
    state.SetIterationTime(seconds);
    cpuTotal += cpu;
  }
  const double bytes = static_cast<double>(state.iterations() * total);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["cpu_ms_per_GiB"] = 1000 * cpuTotal / (bytes / kGiB);
}

void BM_GoRawTls(benchmark::State& state) { runGo(state, 0); }
void BM_GoYamuxTls(benchmark::State& state) { runGo(state, static_cast<int>(state.range(0))); }

Awaitable<void> openClose(Session& client, Session& server, int count, int& done) {
  for (int i = 0; i < count; ++i, ++done) {
    auto s = co_await client.Open();
    auto peer = co_await server.Accept();
    if (!s.ok() || !peer.ok()) co_return;
    s->Close();
    peer->Close();
  }
}

void BM_YamuxOpenClose(benchmark::State& state) {
  asio::io_context io;
  auto [a, b] = MakePipe(io.get_executor());
  auto client = std::move(Session::Client(std::move(a), SessionTunnelConfig()).value());
  auto server = std::move(Session::Server(std::move(b), SessionTunnelConfig()).value());
  for (auto _ : state) {
    int done = 0;
    asio::co_spawn(io, openClose(client, server, 1000, done), asio::detached);
    while (done < 1000) io.run_one();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  client.Close();
  server.Close();
  io.run_for(std::chrono::seconds(1));
}

Awaitable<void> openIdle(Session& client, Session& server, int count, std::vector<Stream>& keep) {
  for (int i = 0; i < count; ++i) {
    auto s = co_await client.Open();
    auto peer = co_await server.Accept();
    if (!s.ok() || !peer.ok()) co_return;
    keep.push_back(std::move(s.value()));
    keep.push_back(std::move(peer.value()));
  }
}

// Heap bytes allocated per idle stream end (both ends of 1000 streams, divided by 2000),
// counting every allocation made while the streams were opened and acknowledged.
void BM_YamuxIdleStreamMemory(benchmark::State& state) {
  double perStream = 0;
  for (auto _ : state) {
    asio::io_context io;
    auto [a, b] = MakePipe(io.get_executor());
    auto client = std::move(Session::Client(std::move(a), SessionTunnelConfig()).value());
    auto server = std::move(Session::Server(std::move(b), SessionTunnelConfig()).value());
    std::vector<Stream> keep;
    keep.reserve(2000);
    io.run_for(std::chrono::milliseconds(10));
    io.restart();
    const std::size_t before = bench::AllocatedBytes();
    asio::co_spawn(io, openIdle(client, server, 1000, keep), asio::detached);
    io.run_for(std::chrono::seconds(2));
    perStream = static_cast<double>(bench::AllocatedBytes() - before) / 2000.0;
    keep.clear();
    client.Close();
    server.Close();
    io.restart();
    io.run_for(std::chrono::seconds(1));
  }
  state.counters["heap_bytes_per_idle_stream_end_upper_bound"] = perStream;
}

constexpr int kRuns = 5;

// Manual time: the transfer alone, as the Go peer times it.
void transferRow(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->UseManualTime()->Repetitions(kRuns)->ReportAggregatesOnly();
}
void muxArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"streams", "threads"})->Args({1, 1})->Args({64, 1})->Args({1, 2})->Args({64, 2});
}

BENCHMARK(BM_RawTcp)->ArgName("threads")->Arg(1)->Arg(2)->Apply(transferRow);
BENCHMARK(BM_YamuxTcp)->Apply(muxArgs)->Apply(transferRow);
BENCHMARK(BM_RawTls)->ArgName("threads")->Arg(1)->Arg(2)->Apply(transferRow);
BENCHMARK(BM_YamuxTls)->Apply(muxArgs)->Apply(transferRow);
BENCHMARK(BM_GoRawTls)->Apply(transferRow);
BENCHMARK(BM_GoYamuxTls)->ArgName("streams")->Arg(1)->Arg(64)->Apply(transferRow);
BENCHMARK(BM_YamuxPipe)->ArgName("streams")->Arg(1)->Arg(64)->Apply(transferRow);
BENCHMARK(BM_YamuxOpenClose)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_YamuxIdleStreamMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::yamux
