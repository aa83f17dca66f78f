#pragma once
// A small HTTP origin on loopback for the forwarder's tests, on the test's io_context.
// "/ws" upgrades: answers 101 and then echoes raw bytes until end of stream. "/big?n=N"
// answers N pattern bytes. Any other request is answered with what arrived: the request
// line, every header as "Name: value" on its own line, then "body-bytes: N" and
// "body-hash: H" of the body. Keep-alive as the client asks.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <boost/asio/detached.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/asio.h"
#include "core/copy.h"
#include "core/socket_stream.h"

namespace corvane::httpforward::testing {

namespace http = boost::beast::http;
using asio::ip::tcp;

// FNV-1a over the bytes: enough to tell a body that arrived intact from one that did not.
inline uint64_t BodyHash(std::string_view bytes) {
  uint64_t h = 1469598103934665603ULL;
  for (const unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// Byte i of a "/big" answer.
inline char PatternByte(std::size_t i) { return static_cast<char>('a' + (i * 7 + i / 4096) % 26); }

class TestOrigin {
 public:
  explicit TestOrigin(asio::io_context& io) : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io, acceptLoop(state_, &acceptor_), asio::detached);
  }
  ~TestOrigin() { Stop(); }
  uint16_t Port() const { return acceptor_.local_endpoint().port(); }
  int Connections() const { return state_->connections; }
  void Stop() {
    ErrorCode ignored;
    acceptor_.close(ignored);
  }

 private:
  struct State {
    int connections = 0;
  };

  static Awaitable<void> acceptLoop(std::shared_ptr<State> state, tcp::acceptor* acceptor) {
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(kUseAwaitableTuple);
      if (ec) co_return;
      ++state->connections;
      asio::co_spawn(executor, serve(MakeTcpStream(std::move(socket))), asio::detached);
    }
  }

  static std::string describe(const http::request<http::string_body>& request) {
    std::string out = std::string(request.method_string()) + " " + std::string(request.target()) + "\n";
    for (const auto& field : request)
      out += std::string(field.name_string()) + ": " + std::string(field.value()) + "\n";
    out += "body-bytes: " + std::to_string(request.body().size()) + "\n";
    out += "body-hash: " + std::to_string(BodyHash(request.body())) + "\n";
    return out;
  }

  static Awaitable<void> serve(Stream stream) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(256 << 20);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, kUseAwaitableTuple);
      if (ec) break;
      auto& request = parser.get();
      if (request.target() == "/ws") {
        const std::string_view upgraded =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(upgraded), kUseAwaitableTuple);
        if (wec) break;
        if (buffer.size() > 0) {
          auto [bec, bn] = co_await asio::async_write(stream, buffer.data(), kUseAwaitableTuple);
          if (bec) break;
        }
        co_await Copy(stream, stream);
        break;
      }
      http::response<http::string_body> response(http::status::ok, request.version());
      if (request.target().starts_with("/big?n=")) {
        const std::size_t size = std::stoul(std::string(request.target().substr(7)));
        response.body().resize(size);
        for (std::size_t i = 0; i < size; ++i) response.body()[i] = PatternByte(i);
      } else {
        response.body() = describe(request);
      }
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, response, kUseAwaitableTuple);
      if (wec || !request.keep_alive()) break;
    }
    stream.Close();
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
  tcp::acceptor acceptor_;
};

}  // namespace corvane::httpforward::testing
