// The stream multiplexer: one stream and 64 parallel streams over loopback TCP and
// loopback mutual TLS (each next to the raw connection in the same run) and over an
// in-memory pipe; HashiCorp's Go implementation doing the same transfers over loopback
// TLS (when YAMUX_GO_PEER names the Go peer of the interop tests); open+close rate; heap
// bytes and allocations per idle stream and per data frame. Every figure is the median
// of several runs.

#include <benchmark/benchmark.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "core/pipe_stream.h"
#include "core/socket_stream.h"
#include "core/tls_stream.h"
#include "testing/test_pki.h"
#include "yamux/session.h"

// Counting allocator: every heap allocation of the process passes here, C and C++ alike
// (Asio's handler memory and OpenSSL allocate with the C functions, not operator new).
// glibc lets a program replace the malloc family and reach its own through __libc_*;
// elsewhere only operator new is counted.
static std::atomic<std::size_t> gAllocs{0};
static std::atomic<std::size_t> gBytes{0};
static void countAllocation(std::size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  gBytes.fetch_add(n, std::memory_order_relaxed);
}
#if defined(__GLIBC__)
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t n) noexcept {
  countAllocation(n);
  return __libc_malloc(n);
}
void* calloc(std::size_t k, std::size_t n) noexcept {
  countAllocation(k * n);
  return __libc_calloc(k, n);
}
void* realloc(void* p, std::size_t n) noexcept {
  countAllocation(n);
  return __libc_realloc(p, n);
}
void* aligned_alloc(std::size_t align, std::size_t n) noexcept {
  countAllocation(n);
  return __libc_memalign(align, n);
}
void* memalign(std::size_t align, std::size_t n) noexcept {
  countAllocation(n);
  return __libc_memalign(align, n);
}
int posix_memalign(void** out, std::size_t align, std::size_t n) noexcept {
  countAllocation(n);
  *out = __libc_memalign(align, n);
  return *out == nullptr ? ENOMEM : 0;
}
void free(void* p) noexcept { __libc_free(p); }
}
#else
void* operator new(std::size_t n) {
  countAllocation(n);
  if (void* p = std::malloc(n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace corvane::yamux {
namespace {

using tcp = asio::ip::tcp;
constexpr std::size_t kPerStream = 32 << 20;

std::pair<Stream, Stream> tcpPair(asio::io_context& io) {
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(io);
  a.connect(acceptor.local_endpoint());
  tcp::socket b = acceptor.accept();
  return {MakeTcpStream(std::move(a)), MakeTcpStream(std::move(b))};
}

// A loopback mutual-TLS pair, both handshakes done.
std::pair<Stream, Stream> tlsPair(asio::io_context& io) {
  static asio::ssl::context serverContext = testing::MakeTlsContext(testing::GetTestPki(), true);
  static asio::ssl::context clientContext = testing::MakeTlsContext(testing::GetTestPki(), false);
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(io);
  a.connect(acceptor.local_endpoint());
  TlsSocket client(std::move(a), clientContext);
  TlsSocket server(acceptor.accept(), serverContext);
  ErrorCode clientEc, serverEc;
  client.async_handshake(asio::ssl::stream_base::client, [&](ErrorCode ec) { clientEc = ec; });
  server.async_handshake(asio::ssl::stream_base::server, [&](ErrorCode ec) { serverEc = ec; });
  io.run();
  io.restart();
  if (clientEc || serverEc) std::abort();
  return {MakeTlsStream(std::move(client)), MakeTlsStream(std::move(server))};
}

enum class Transport { kPipe, kTcp, kTls };

std::pair<Stream, Stream> makePair(asio::io_context& io, Transport transport) {
  switch (transport) {
    case Transport::kTcp:
      return tcpPair(io);
    case Transport::kTls:
      return tlsPair(io);
    case Transport::kPipe:
      break;
  }
  PipeOptions options;
  options.capacity = 256 * 1024;
  return MakePipe(io.get_executor(), options);
}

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

void runMux(benchmark::State& state, Transport transport) {
  const int streams = static_cast<int>(state.range(0));
  const std::size_t perStream = kPerStream / static_cast<std::size_t>(streams) * (streams > 1 ? 2 : 1);
  std::size_t frames = 0, allocs = 0;
  for (auto _ : state) {
    asio::io_context io;
    auto [a, b] = makePair(io, transport);
    auto client = std::move(Session::Client(std::move(a), SessionTunnelConfig()).value());
    auto server = std::move(Session::Server(std::move(b), SessionTunnelConfig()).value());
    int left = streams;
    const std::size_t before = gAllocs.load();
    asio::co_spawn(io, acceptAndReceive(server, streams, perStream, left), asio::detached);
    asio::co_spawn(io, openAndSend(client, streams, perStream), asio::detached);
    while (left > 0) io.run_one();
    allocs += gAllocs.load() - before;
    frames += streams * perStream / (16 * 1024);
    client.Close();
    server.Close();
    io.run();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * streams * perStream));
  state.counters["allocs_per_16KiB_frame"] = static_cast<double>(allocs) / static_cast<double>(frames);
}

void runRaw(benchmark::State& state, Transport transport) {
  std::size_t frames = 0, allocs = 0;
  for (auto _ : state) {
    asio::io_context io;
    auto [a, b] = makePair(io, transport);
    int left = 1;
    const std::size_t before = gAllocs.load();
    asio::co_spawn(io, send(std::move(a), kPerStream), asio::detached);
    asio::co_spawn(io, receive(std::move(b), kPerStream, left), asio::detached);
    while (left > 0) io.run_one();
    allocs += gAllocs.load() - before;
    frames += kPerStream / (16 * 1024);
    io.run();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerStream));
  // The transport's own share, for the multiplexer's figure to be read against.
  state.counters["allocs_per_16KiB"] = static_cast<double>(allocs) / static_cast<double>(frames);
}

void BM_RawTcp(benchmark::State& state) { runRaw(state, Transport::kTcp); }
void BM_RawTls(benchmark::State& state) { runRaw(state, Transport::kTls); }
void BM_YamuxTcp(benchmark::State& state) { runMux(state, Transport::kTcp); }
void BM_YamuxTls(benchmark::State& state) { runMux(state, Transport::kTls); }
void BM_YamuxPipe(benchmark::State& state) { runMux(state, Transport::kPipe); }

// The test PKI as files for the Go peer.
const std::string& pkiDir() {
  static const std::string dir = [] {
    std::string path = "/tmp/yamux_bench_pki_XXXXXX";
    if (mkdtemp(path.data()) == nullptr) std::abort();
    testing::WriteTestPki(testing::GetTestPki(), path);
    return path;
  }();
  return dir;
}

// The Go peer transfers the same bytes in its own process over loopback TLS (streams 0:
// the TLS connection without yamux) and reports the seconds the transfer took. Go runs
// its two ends on all cores while ours share one thread: go_cpu_ms (all its threads) is
// the figure to hold against the CPU column of our rows.
void runGo(benchmark::State& state, int streams) {
  const char* peer = std::getenv("YAMUX_GO_PEER");
  if (peer == nullptr) {
    state.SkipWithError("YAMUX_GO_PEER is not set");
    return;
  }
  const std::size_t total = streams > 1 ? 2 * kPerStream : kPerStream;
  const std::string& d = pkiDir();
  const std::string command = std::string(peer) + " -bench -bench-streams " + std::to_string(streams) +
                              " -bench-bytes " + std::to_string(total) + " -ca " + d + "/ca.pem -cert " + d +
                              "/client.pem -key " + d + "/client.key";
  double cpuTotal = 0;
  for (auto _ : state) {
    FILE* out = popen(command.c_str(), "r");
    double seconds = 0, cpu = 0;
    if (out == nullptr || fscanf(out, "SECONDS %lf CPU %lf", &seconds, &cpu) != 2 || pclose(out) != 0 ||
        seconds <= 0) {
      state.SkipWithError("the Go peer failed");
      return;
    }
    state.SetIterationTime(seconds);
    cpuTotal += cpu;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
  state.counters["go_cpu_ms"] = 1000 * cpuTotal / static_cast<double>(state.iterations());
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
    const std::size_t before = gBytes.load();
    asio::co_spawn(io, openIdle(client, server, 1000, keep), asio::detached);
    io.run_for(std::chrono::seconds(2));
    perStream = static_cast<double>(gBytes.load() - before) / 2000.0;
    keep.clear();
    client.Close();
    server.Close();
    io.restart();
    io.run_for(std::chrono::seconds(1));
  }
  state.counters["heap_bytes_per_idle_stream_end_upper_bound"] = perStream;
}

constexpr int kRuns = 5;

BENCHMARK(BM_RawTcp)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(kRuns)->ReportAggregatesOnly();
BENCHMARK(BM_YamuxTcp)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(kRuns)->ReportAggregatesOnly();
BENCHMARK(BM_RawTls)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(kRuns)->ReportAggregatesOnly();
BENCHMARK(BM_YamuxTls)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(kRuns)->ReportAggregatesOnly();
BENCHMARK(BM_GoRawTls)->Unit(benchmark::kMillisecond)->UseManualTime()->Repetitions(kRuns)->ReportAggregatesOnly();
BENCHMARK(BM_GoYamuxTls)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseManualTime()->Repetitions(kRuns)->ReportAggregatesOnly();
BENCHMARK(BM_YamuxPipe)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(kRuns)->ReportAggregatesOnly();
BENCHMARK(BM_YamuxOpenClose)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_YamuxIdleStreamMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::yamux
