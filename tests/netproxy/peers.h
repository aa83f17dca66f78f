#pragma once
// Peers of the dialing tests, all on loopback: an echo server, scripted fake proxies, and
// real proxy daemons (tinyproxy, microsocks) on free ports.

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/asio.h"
#include "core/stream.h"
#include "testing/process.h"
#include "testing/proxy_daemons.h"

namespace corvane::netproxy::testing {

// Accepts on 127.0.0.1 (and on ::1 at the same port when it can) and runs one handler
// coroutine per connection. The accept loop and handlers own what they use, so the
// server may go away before the io_context.
class LoopbackServer {
 public:
  using Handler = std::function<Awaitable<void>(Stream)>;
  LoopbackServer(asio::io_context& io, Handler handler);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  uint16_t Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::vector<std::shared_ptr<asio::ip::tcp::acceptor>> acceptors_;
  uint16_t port_ = 0;
};

// Handlers.
Awaitable<void> Echo(Stream stream);
// Records every byte until the client closes; `closed` is set at the end of stream.
struct Recording {
  std::string bytes;
  bool closed = false;
};
Awaitable<void> Record(Stream stream, std::shared_ptr<Recording> recording);
// Reads the request head, records it, writes answer and ends its sending side, then
// records what the client sends until it closes (a CONNECT peer).
Awaitable<void> AnswerHead(Stream stream, std::string answer, std::shared_ptr<Recording> recording);
// Reads and records a SOCKS5 no-auth greeting and CONNECT request, writes answer, then
// echoes.
Awaitable<void> AnswerSocks(Stream stream, std::string answer, std::shared_ptr<Recording> recording);
// Accepts and never writes; keeps the connection until the client closes it.
Awaitable<void> Silent(Stream stream);
// The real proxy daemons and temporary folders are shared with other tests.
using corvane::testing::MakeTempDir;
using corvane::testing::ProxyDaemon;
using corvane::testing::StartMicrosocks;
using corvane::testing::StartTinyproxy;

}  // namespace corvane::netproxy::testing
