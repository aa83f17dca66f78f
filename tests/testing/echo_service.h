#pragma once
// The operator's side of end-to-end sessions: a local TCP echo service as the session's
// target, and one operator connection that sends bytes and reads them back.

#include <openssl/sha.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/asio.h"
#include "testing/socket_time_limit.h"

namespace corvane::testing {

using asio::ip::tcp;
using namespace std::chrono_literals;

// A local TCP service on its own thread that echoes every connection, or holds each
// open without ever reading from it (a target that stopped reading).
class EchoService {
 public:
  enum class Mode { kEcho, kNeverRead };

  explicit EchoService(Mode mode = Mode::kEcho)
      : mode_(mode), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoService() {
    io_.stop();
    thread_.join();
  }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }

 private:
  Awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kUseAwaitableTuple);
      if (ec) co_return;
      if (mode_ == Mode::kNeverRead) {
        held_.push_back(std::move(socket));
      } else {
        asio::co_spawn(io_, echo(std::move(socket)), asio::detached);
      }
    }
  }
  static Awaitable<void> echo(tcp::socket socket) {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kUseAwaitableTuple);
      if (n > 0) co_await asio::async_write(socket, asio::buffer(buf.data(), n), kUseAwaitableTuple);
      if (ec) break;
    }
    ErrorCode ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
  }

  const Mode mode_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<tcp::socket> held_;  // kNeverRead: open, unread
  std::thread thread_;
};

inline std::string sha256(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

// One operator connection to an echo service: sends data (pausing 2 s after the first
// pauseAfter bytes when given) and reads until as many bytes came back. The operator
// does not half-close: the devstack ends the whole agent stream when it does.
inline std::string roundTrip(uint16_t port, const std::string& data, std::size_t pauseAfter = 0) {
  asio::io_context io;
  tcp::socket socket(io);
  ErrorCode ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return "connect failed: " + ec.message();
  // Every wait is bounded: a lost byte fails the read instead of hanging the test.
  LimitBlockingCalls(socket, 30s);
  std::thread writer([&] {
    ErrorCode wec;
    if (pauseAfter > 0) {
      asio::write(socket, asio::buffer(data.data(), pauseAfter), wec);
      std::this_thread::sleep_for(2s);
    }
    asio::write(socket, asio::buffer(data.data() + pauseAfter, data.size() - pauseAfter), wec);
  });
  std::string back(data.size(), '\0');
  const std::size_t n = asio::read(socket, asio::buffer(back), ec);
  back.resize(n);
  writer.join();
  return back;
}

}  // namespace corvane::testing
