#pragma once
// The machinery of the transfer benchmarks: the event loops of a connection's two ends,
// on one thread or on two, loopback connection pairs between them, and the wall-clock
// and process CPU time of one transfer.

#include <time.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/socket_stream.h"
#include "core/tls_stream.h"
#include "testing/test_pki.h"

namespace corvane::bench {

// Wall-clock and CPU seconds (every thread of the process) from Start to Stop.
class TransferMeter {
 public:
  void Start() {
    wall_ = std::chrono::steady_clock::now();
    cpu_ = processCpuSeconds();
  }
  void Stop() {
    seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count();
    cpuSeconds_ = processCpuSeconds() - cpu_;
  }
  double Seconds() const { return seconds_; }
  double CpuSeconds() const { return cpuSeconds_; }

 private:
  static double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  }
  std::chrono::steady_clock::time_point wall_;
  double cpu_ = 0;
  double seconds_ = 0;
  double cpuSeconds_ = 0;
};

// The event loops of a connection's two ends. With one thread both ends share one
// io_context, run by the benchmark's thread: the CPU cost of a transfer, undiluted. With
// two, the sending end has an io_context of its own, run by a second thread from Start to
// Finish, as two processes (agent and jump proxy) would run them.
class EndLoops {
 public:
  explicit EndLoops(int threads) {
    if (threads == 2) sender_.emplace();
  }
  EndLoops(const EndLoops&) = delete;
  EndLoops& operator=(const EndLoops&) = delete;
  ~EndLoops() { Finish(); }

  bool Shared() const { return !sender_; }
  asio::io_context& Sender() { return sender_ ? *sender_ : receiver_; }
  asio::io_context& Receiver() { return receiver_; }

  // Runs both loops on this thread until done() holds (handshakes before the transfer).
  template <class Done>
  void Settle(Done done) {
    while (!done()) {
      if (sender_) sender_->poll();
      receiver_.run_one_for(std::chrono::milliseconds(1));
    }
    if (sender_) sender_->restart();
    receiver_.restart();
  }

  // Starts the sender's thread (when it has one); the receiver runs in Until.
  void Start() {
    if (!sender_) return;
    guard_.emplace(sender_->get_executor());
    thread_ = std::thread([this] { sender_->run(); });
  }

  template <class Done>
  void Until(Done done) {
    while (!done()) receiver_.run_one();
  }

  // Once the caller has closed everything: lets both loops run out.
  void Finish() {
    guard_.reset();
    receiver_.run();
    if (thread_.joinable()) thread_.join();
  }

 private:
  asio::io_context receiver_;
  std::optional<asio::io_context> sender_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::thread thread_;
};

using tcp = asio::ip::tcp;

// A loopback TCP connection: first the sender's end, then the receiver's.
inline std::pair<tcp::socket, tcp::socket> loopbackSockets(EndLoops& loops) {
  tcp::acceptor acceptor(loops.Receiver(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(loops.Sender());
  a.connect(acceptor.local_endpoint());
  return {std::move(a), acceptor.accept()};
}

inline std::pair<Stream, Stream> TcpPair(EndLoops& loops) {
  auto [a, b] = loopbackSockets(loops);
  return {MakeTcpStream(std::move(a)), MakeTcpStream(std::move(b))};
}

// The test PKI's server or client context, each made once.
inline asio::ssl::context& TestTlsContext(bool server) {
  static asio::ssl::context serverContext = testing::MakeTlsContext(testing::GetTestPki(), true);
  static asio::ssl::context clientContext = testing::MakeTlsContext(testing::GetTestPki(), false);
  return server ? serverContext : clientContext;
}

// The test PKI as files (ca.pem, client.pem, client.key, ...) for peers in other
// processes, written once into a fresh folder.
inline const std::string& TestPkiDir() {
  static const std::string dir = [] {
    std::string path = "/tmp/corvane_bench_pki_XXXXXX";
    if (mkdtemp(path.data()) == nullptr) std::abort();
    testing::WriteTestPki(testing::GetTestPki(), path);
    return path;
  }();
  return dir;
}

// A loopback mutual-TLS connection, both handshakes done; the sender is the client.
inline std::pair<Stream, Stream> TlsPair(EndLoops& loops) {
  auto [a, b] = loopbackSockets(loops);
  TlsSocket client(std::move(a), TestTlsContext(false));
  TlsSocket server(std::move(b), TestTlsContext(true));
  std::optional<ErrorCode> clientEc, serverEc;
  client.async_handshake(asio::ssl::stream_base::client, [&](ErrorCode ec) { clientEc = ec; });
  server.async_handshake(asio::ssl::stream_base::server, [&](ErrorCode ec) { serverEc = ec; });
  loops.Settle([&] { return clientEc && serverEc; });
  if (*clientEc || *serverEc) std::abort();
  return {MakeTlsStream(std::move(client)), MakeTlsStream(std::move(server))};
}

}  // namespace corvane::bench
