#include "peers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/socket_stream.h"

namespace corvane::netproxy::testing {

namespace {

using asio::ip::tcp;

Awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> acceptor, LoopbackServer::Handler handler) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kUseAwaitableTuple);
    if (ec) co_return;
    asio::co_spawn(acceptor->get_executor(), handler(MakeTcpStream(std::move(socket))), asio::detached);
  }
}

std::shared_ptr<tcp::acceptor> listen(asio::io_context& io, const asio::ip::address& address, uint16_t port) {
  auto acceptor = std::make_shared<tcp::acceptor>(io);
  ErrorCode ec;
  const tcp::endpoint endpoint(address, port);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  return ec ? nullptr : acceptor;
}

// Reads until the head's empty line, one byte at a time so nothing past it is taken.
Awaitable<std::string> readHead(Stream& stream) {
  std::string head;
  char c = 0;
  while (!head.ends_with("\r\n\r\n")) {
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(&c, 1), kUseAwaitableTuple);
    if (ec) break;
    head.push_back(c);
  }
  co_return head;
}

Awaitable<std::string> readExactly(Stream& stream, std::size_t n) {
  std::string out(n, '\0');
  auto [ec, got] = co_await asio::async_read(stream, asio::buffer(out), kUseAwaitableTuple);
  out.resize(got);
  co_return out;
}

}  // namespace

LoopbackServer::LoopbackServer(asio::io_context& io, Handler handler) {
  auto v4 = listen(io, asio::ip::make_address("127.0.0.1"), 0);
  if (!v4) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1";
    return;
  }
  port_ = v4->local_endpoint().port();
  acceptors_.push_back(v4);
  // "localhost" may resolve to ::1 first at a proxy.
  if (auto v6 = listen(io, asio::ip::make_address("::1"), port_)) acceptors_.push_back(v6);
  for (const auto& acceptor : acceptors_) asio::co_spawn(io, acceptLoop(acceptor, handler), asio::detached);
}

LoopbackServer::~LoopbackServer() {
  for (const auto& acceptor : acceptors_) {
    ErrorCode ignored;
    acceptor->close(ignored);
  }
}

Awaitable<void> Echo(Stream stream) {
  std::string buffer(16 * 1024, '\0');
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), kUseAwaitableTuple);
    if (ec) break;
    auto [wec, written] = co_await asio::async_write(stream, asio::buffer(buffer.data(), n), kUseAwaitableTuple);
    if (wec) break;
  }
  stream.ShutdownSend();
}

Awaitable<void> Record(Stream stream, std::shared_ptr<Recording> recording) {
  std::string buffer(4096, '\0');
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), kUseAwaitableTuple);
    recording->bytes.append(buffer.data(), n);
    if (ec) break;
  }
  recording->closed = true;
}

Awaitable<void> AnswerHead(Stream stream, std::string answer, std::shared_ptr<Recording> recording) {
  recording->bytes = co_await readHead(stream);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(answer), kUseAwaitableTuple);
  if (ec) co_return;
  // Nothing follows the answer: a client waiting for more reads the end at once.
  stream.ShutdownSend();
  co_await Record(std::move(stream), recording);
}

Awaitable<void> AnswerSocks(Stream stream, std::string answer, std::shared_ptr<Recording> recording) {
  // Greeting: VER NMETHODS METHODS...
  std::string greeting = co_await readExactly(stream, 2);
  if (greeting.size() < 2) co_return;
  greeting += co_await readExactly(stream, static_cast<uint8_t>(greeting[1]));
  const std::string noAuth("\x05\x00", 2);
  co_await asio::async_write(stream, asio::buffer(noAuth), kUseAwaitableTuple);
  // Request with a domain name: VER CMD RSV ATYP=3 LEN NAME PORT.
  std::string request = co_await readExactly(stream, 5);
  if (request.size() < 5) co_return;
  request += co_await readExactly(stream, static_cast<uint8_t>(request[4]) + 2U);
  recording->bytes = greeting + request;
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(answer), kUseAwaitableTuple);
  if (ec) co_return;
  co_await Echo(std::move(stream));
}

Awaitable<void> Silent(Stream stream) { co_await Record(std::move(stream), std::make_shared<Recording>()); }

}  // namespace corvane::netproxy::testing
