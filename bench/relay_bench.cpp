// The relay users pay for: a multiplexed stream over mutual TLS on one side, the
// program's relay code in the middle (the forwarder's ForwardTCP, and the web-proxy
// endpoint's RelayBothWaysWithIdleLimit), a TCP sink or source on the other; 256 MiB towards the
// target and 256 MiB back, each direction a row of its own.
//
// The relay runs alone on the benchmark's thread; the tunnel's other end and the target
// run on a second thread, as they would in other processes. Figures are the relay
// thread's own: its CPU clock, its system calls (syscall_counter.h) and its allocations
// per MiB relayed. Each iteration measures, in the same run and on the same thread, the
// two floors the relay is read against: the matching end of a raw TLS transfer (the
// receiving end when data flows to the target, the sending end when it flows back) and
// the matching end of a plain TCP transfer (sending, resp. receiving). cpu_vs_floor is
// the relay's CPU over the sum of both floors; throughput_vs_tls its speed over the raw
// TLS transfer's.
//
// The GoPeer rows put HashiCorp's yamux (the interop tests' Go peer, named by
// YAMUX_GO_PEER) at the tunnel's far end, in its own process, dialling the relay's TLS
// listener; the relay and its figures are the same. Without the peer they are skipped.

#include <benchmark/benchmark.h>
#include <time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "core/format.h"
#include "core/socket_stream.h"
#include "counting_allocator.h"
#include "forwarding/forward_tcp.h"
#include "interop/go_peer.h"
#include "mtls/host_port_relay.h"
#include "syscall_counter.h"
#include "transfer.h"
#include "yamux/session.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using bench::tcp;

constexpr std::size_t kBytes = 256 << 20;
constexpr std::size_t kWriteSize = 64 * 1024;
constexpr double kMiB = 1024.0 * 1024.0;
constexpr double kGiB = 1024.0 * kMiB;
constexpr auto kIdleLimit = 600s;

// Towards the target: the tunnel's end sends and the target receives. From it: back.
enum class Flow { kToTarget, kFromTarget };
enum class Relay { kForwardTcp, kWebProxy };

double threadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// What the measured thread spent on one transfer.
struct Cost {
  double seconds = 0;
  double cpuSeconds = 0;
  uint64_t syscalls = 0;
  std::size_t allocations = 0;
};

// The measured end's event loop, run by this thread, and the loop of everything else,
// run by a second thread. bench::EndLoops names them Receiver and Sender; here the
// measured end may be either.
class Ends {
 public:
  Ends() : loops_(2) {}
  asio::io_context& Measured() { return loops_.Receiver(); }
  asio::io_context& Other() { return loops_.Sender(); }
  bench::EndLoops& Loops() { return loops_; }

  // Marks the transfer done from either thread.
  void Done() {
    asio::post(Measured(), [this] { done_ = true; });
  }

  // Starts the other thread and runs the measured loop until Done.
  Cost Run() {
    Cost cost;
    const auto wall = std::chrono::steady_clock::now();
    const double cpu = threadCpuSeconds();
    const uint64_t calls = bench::ThreadSyscallCount();
    const std::size_t allocations = bench::ThreadAllocationCount();
    // The measured end may run out of work (a sender that is through) before the
    // other thread reports the transfer done.
    auto guard = asio::make_work_guard(Measured());
    loops_.Start();
    loops_.Until([this] { return done_; });
    guard.reset();
    cost.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    cost.cpuSeconds = threadCpuSeconds() - cpu;
    cost.syscalls = bench::ThreadSyscallCount() - calls;
    cost.allocations = bench::ThreadAllocationCount() - allocations;
    return cost;
  }

 private:
  bench::EndLoops loops_;
  bool done_ = false;
};

Awaitable<void> sendAll(Stream& s, std::size_t total) {
  std::vector<char> chunk(kWriteSize, 'x');
  for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(chunk), kUseAwaitableTuple);
    if (ec) co_return;
  }
}

// Reads until total bytes came (or the stream failed), then tells ends.
Awaitable<void> receiveAll(Stream& s, std::size_t total, Ends& ends) {
  std::vector<char> buf(kWriteSize);
  for (std::size_t got = 0; got < total;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUseAwaitableTuple);
    if (ec) break;
    got += n;
  }
  ends.Done();
}

// One end of a raw connection on the measured thread, the other on the second thread.
Cost rawEnd(std::pair<Stream, Stream> (*connect)(bench::EndLoops&), bool measuredSends) {
  Ends ends;
  auto [other, measured] = connect(ends.Loops());
  Stream& sender = measuredSends ? measured : other;
  Stream& receiver = measuredSends ? other : measured;
  asio::io_context& senderLoop = measuredSends ? ends.Measured() : ends.Other();
  asio::io_context& receiverLoop = measuredSends ? ends.Other() : ends.Measured();
  asio::co_spawn(senderLoop, sendAll(sender, kBytes), asio::detached);
  asio::co_spawn(receiverLoop, receiveAll(receiver, kBytes, ends), asio::detached);
  const Cost cost = ends.Run();
  other.Close();
  measured.Close();
  return cost;
}

// The target: one connection, a sink or a source of kBytes. The source half-closes after
// its last byte, as a server ending a download does; the sink closes once it has all.
Awaitable<void> serveTarget(tcp::acceptor& acceptor, Flow flow, Ends& ends) {
  auto [ec, socket] = co_await acceptor.async_accept(kUseAwaitableTuple);
  if (ec) co_return;
  Stream s = MakeTcpStream(std::move(socket));
  if (flow == Flow::kToTarget) {
    co_await receiveAll(s, kBytes, ends);
  } else {
    co_await sendAll(s, kBytes);
    s.ShutdownSend();
    std::array<char, 1> rest{};
    co_await s.async_read_some(asio::buffer(rest), kUseAwaitableTuple);
  }
  s.Close();
}

// The tunnel's far end: opens one stream and sends or receives through it.
Awaitable<void> tunnelPeer(yamux::Session& client, Flow flow, Ends& ends) {
  auto opened = co_await client.Open();
  if (!opened.ok()) co_return;
  Stream s = std::move(*opened);
  if (flow == Flow::kToTarget) {
    co_await sendAll(s, kBytes);
  } else {
    co_await receiveAll(s, kBytes, ends);
  }
  s.Close();
}

// The web-proxy endpoint's relay once its request line is answered: the target dialled
// as the endpoint dials it, then both directions until both end.
Awaitable<void> webProxyRelay(Stream& stream, uint16_t port) {
  auto dial = DialTCP(JoinHostPort("127.0.0.1", port));
  auto socket = co_await std::move(dial);
  if (!socket.ok()) co_return;
  Stream target = MakeTcpStream(std::move(*socket));
  co_await mtls::RelayBothWaysWithIdleLimit(stream, target, kIdleLimit);
  target.Close();
}

Awaitable<void> relayServer(yamux::Session& server, Relay relay, uint16_t port) {
  auto accepted = co_await server.Accept();
  if (!accepted.ok()) co_return;
  Stream stream = std::move(*accepted);
  if (relay == Relay::kForwardTcp) {
    auto forwarding = forwarding::ForwardTCP(stream, "127.0.0.1", port);
    co_await std::move(forwarding);
  } else {
    co_await webProxyRelay(stream, port);
  }
  stream.Close();
}

Cost relayEnd(Relay relay, Flow flow) {
  Ends ends;
  tcp::acceptor acceptor(ends.Other(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = acceptor.local_endpoint().port();
  auto [tunnelClient, tunnelServer] = bench::TlsPair(ends.Loops());
  auto client = std::move(yamux::Session::Client(std::move(tunnelClient), yamux::SessionTunnelConfig()).value());
  auto server = std::move(yamux::Session::Server(std::move(tunnelServer), yamux::SessionTunnelConfig()).value());
  asio::co_spawn(ends.Other(), serveTarget(acceptor, flow, ends), asio::detached);
  asio::co_spawn(ends.Other(), tunnelPeer(client, flow, ends), asio::detached);
  asio::co_spawn(ends.Measured(), relayServer(server, relay, port), asio::detached);
  const Cost cost = ends.Run();
  client.Close();
  server.Close();
  asio::post(ends.Other(), [&acceptor] { acceptor.close(); });
  ends.Loops().Finish();
  return cost;
}

// The relay with the Go peer as the tunnel's far end: it sends (towards the target) or
// receives (from it) kBytes on one stream. Nothing when the peer failed.
std::optional<Cost> goRelayEnd(const std::string& peerBinary, Relay relay, Flow flow) {
  Ends ends;
  tcp::acceptor targetAcceptor(ends.Other(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const uint16_t port = targetAcceptor.local_endpoint().port();
  tcp::acceptor tunnelAcceptor(ends.Measured(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string& pki = bench::TestPkiDir();
  yamux::testing::GoPeer peer(
      peerBinary, {"-dial", "127.0.0.1:" + std::to_string(tunnelAcceptor.local_endpoint().port()), "-scenario",
                   flow == Flow::kToTarget ? "send" : "receive", "-bench-bytes", std::to_string(kBytes), "-ca",
                   pki + "/ca.pem", "-cert", pki + "/client.pem", "-key", pki + "/client.key"});

  // The peer's connection and handshake, bounded, before the clock starts.
  std::optional<TlsSocket> tunnel;
  bool handshaken = false;
  tunnelAcceptor.async_accept([&](ErrorCode ec, tcp::socket socket) {
    if (ec) return;
    tunnel.emplace(std::move(socket), bench::TestTlsContext(true));
    tunnel->async_handshake(asio::ssl::stream_base::server, [&](ErrorCode hec) { handshaken = !hec; });
  });
  ends.Measured().run_for(10s);
  ends.Measured().restart();
  if (!handshaken) return std::nullopt;
  auto server =
      std::move(yamux::Session::Server(MakeTlsStream(std::move(*tunnel)), yamux::SessionTunnelConfig()).value());

  asio::co_spawn(ends.Other(), serveTarget(targetAcceptor, flow, ends), asio::detached);
  asio::co_spawn(ends.Measured(), relayServer(server, relay, port), asio::detached);
  // From the target, the transfer is done once the peer has every byte.
  bool received = flow == Flow::kToTarget;
  std::thread reporter;
  if (!received) {
    reporter = std::thread([&] {
      received = peer.ReadLine() == "RECEIVED " + std::to_string(kBytes);
      ends.Done();
    });
  }
  const Cost cost = ends.Run();
  if (reporter.joinable()) reporter.join();
  server.Close();
  asio::post(ends.Other(), [&targetAcceptor] { targetAcceptor.close(); });
  ends.Loops().Finish();
  const std::optional<int> status = peer.Wait(std::chrono::seconds(10));
  if (!received || status != 0) return std::nullopt;
  return cost;
}

void addCost(Cost& sum, const Cost& c) {
  sum.seconds += c.seconds;
  sum.cpuSeconds += c.cpuSeconds;
  sum.syscalls += c.syscalls;
  sum.allocations += c.allocations;
}

// Sums over the iterations of one row.
struct Totals {
  Cost relay, tls, tcp;

  void Report(benchmark::State& state) const {
    const double gib = static_cast<double>(state.iterations()) * kBytes / kGiB;
    const double mib = gib * 1024;
    const auto perGiB = [&](const Cost& c) { return 1000 * c.cpuSeconds / gib; };
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
    state.counters["cpu_ms_per_GiB"] = perGiB(relay);
    state.counters["floor_tls_ms_per_GiB"] = perGiB(tls);
    state.counters["floor_tcp_ms_per_GiB"] = perGiB(tcp);
    state.counters["cpu_vs_floor"] = relay.cpuSeconds / (tls.cpuSeconds + tcp.cpuSeconds);
    state.counters["throughput_vs_tls"] = tls.seconds / relay.seconds;
    state.counters["syscalls_per_MiB"] = static_cast<double>(relay.syscalls) / mib;
    state.counters["floor_syscalls_per_MiB"] = static_cast<double>(tls.syscalls + tcp.syscalls) / mib;
    state.counters["allocs_per_MiB"] = static_cast<double>(relay.allocations) / mib;
    state.counters["floor_allocs_per_MiB"] = static_cast<double>(tls.allocations + tcp.allocations) / mib;
  }
};

// One row: each iteration measures the two floors and then the relay, whose end
// relayEnd(flow) measures (nothing when its peer failed).
template <class RelayEnd>
void runRows(benchmark::State& state, RelayEnd relayEnd) {
  const auto flow = static_cast<Flow>(state.range(0));
  // Towards the target the relay receives TLS and sends TCP; back, the reverse.
  const bool relaySendsTls = flow == Flow::kFromTarget;
  Totals totals;
  for (auto _ : state) {
    const Cost tls = rawEnd(&bench::TlsPair, relaySendsTls);
    const Cost tcp = rawEnd(&bench::TcpPair, !relaySendsTls);
    const std::optional<Cost> relayed = relayEnd(flow);
    if (!relayed) {
      state.SkipWithError("the Go peer failed");
      return;
    }
    addCost(totals.tls, tls);
    addCost(totals.tcp, tcp);
    addCost(totals.relay, *relayed);
    state.SetIterationTime(relayed->seconds);
  }
  totals.Report(state);
}

void runRelay(benchmark::State& state, Relay relay) {
  runRows(state, [relay](Flow flow) { return std::optional<Cost>(relayEnd(relay, flow)); });
}

void runGoRelay(benchmark::State& state, Relay relay) {
  const char* peer = std::getenv("YAMUX_GO_PEER");
  if (peer == nullptr) {
    state.SkipWithError("YAMUX_GO_PEER is not set");
    return;
  }
  runRows(state, [peer, relay](Flow flow) { return goRelayEnd(peer, relay, flow); });
}

void BM_RelayForwardTcp(benchmark::State& state) { runRelay(state, Relay::kForwardTcp); }
void BM_RelayWebProxy(benchmark::State& state) { runRelay(state, Relay::kWebProxy); }
void BM_RelayForwardTcpGoPeer(benchmark::State& state) { runGoRelay(state, Relay::kForwardTcp); }
void BM_RelayWebProxyGoPeer(benchmark::State& state) { runGoRelay(state, Relay::kWebProxy); }

void relayRow(benchmark::internal::Benchmark* b) {
  b->ArgName("from_target")
      ->Arg(static_cast<int>(Flow::kToTarget))
      ->Arg(static_cast<int>(Flow::kFromTarget))
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(1)
      ->Repetitions(3)
      ->ReportAggregatesOnly();
}

BENCHMARK(BM_RelayForwardTcp)->Apply(relayRow);
BENCHMARK(BM_RelayWebProxy)->Apply(relayRow);
BENCHMARK(BM_RelayForwardTcpGoPeer)->Apply(relayRow);
BENCHMARK(BM_RelayWebProxyGoPeer)->Apply(relayRow);

}  // namespace
}  // namespace corvane
