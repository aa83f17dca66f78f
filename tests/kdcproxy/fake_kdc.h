#pragma once
// A KDC on loopback for tests: accepts connections on port 0 and answers each with what
// the test's behaviour function returns, recording the requests it read.

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <string>
#include <vector>

#include "core/asio.h"

namespace corvane::kdcproxy::testing {

using asio::ip::tcp;

inline std::string LengthPrefixed(std::string_view body, std::size_t announced) {
  std::string out{static_cast<char>(announced >> 24), static_cast<char>(announced >> 16),
                  static_cast<char>(announced >> 8), static_cast<char>(announced)};
  return out.append(body);
}

class FakeKdc {
 public:
  // What the KDC writes back for a request (its message, without the prefix); nothing:
  // close at once; Hang: keep the connection open without answering.
  using Behaviour = std::function<std::optional<std::string>(const std::string& request)>;
  static constexpr const char* kHang = "\x01hang";

  FakeKdc(asio::io_context& io, Behaviour behaviour)
      : io_(io), acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}), behaviour_(std::move(behaviour)) {
    asio::co_spawn(io, serve(), [this](std::exception_ptr) { finished_ = true; });
  }
  // Lets the accept loop end before its state goes.
  ~FakeKdc() {
    Stop();
    for (int i = 0; i < 500 && !finished_; ++i) io_.run_one_for(std::chrono::milliseconds(10));
  }
  void Stop() {
    ErrorCode ignored;
    acceptor_.close(ignored);
    for (auto& s : held_) s->close(ignored);
  }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  const std::vector<std::string>& Requests() const { return requests_; }

 private:
  Awaitable<void> serve() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kUseAwaitableTuple);
      if (ec) co_return;
      auto held = std::make_shared<tcp::socket>(std::move(socket));
      unsigned char prefix[4];
      auto [readErr, n] = co_await asio::async_read(*held, asio::buffer(prefix), kUseAwaitableTuple);
      if (readErr) continue;
      const std::size_t length =
          (std::size_t{prefix[0]} << 24) | (std::size_t{prefix[1]} << 16) | (std::size_t{prefix[2]} << 8) | prefix[3];
      std::string request(length, '\0');
      auto [bodyErr, m] = co_await asio::async_read(*held, asio::buffer(request), kUseAwaitableTuple);
      if (bodyErr) continue;
      requests_.push_back(request);
      auto reply = behaviour_(request);
      if (!reply) continue;
      if (*reply == kHang) {
        held_.push_back(held);
        continue;
      }
      co_await asio::async_write(*held, asio::buffer(*reply), kUseAwaitableTuple);
    }
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  Behaviour behaviour_;
  bool finished_ = false;
  std::vector<std::string> requests_;
  std::vector<std::shared_ptr<tcp::socket>> held_;
};

}  // namespace corvane::kdcproxy::testing
