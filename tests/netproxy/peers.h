#pragma once
// Peers of the dialing tests, all on loopback: an echo server, scripted fake proxies, a
// TLS terminator, and real proxy daemons (tinyproxy, microsocks) on free ports.

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/asio.h"
#include "core/stream.h"
#include "testing/process.h"

namespace corvane::netproxy::testing {

// A fresh directory under the test's temporary directory.
std::string MakeTempDir(const std::string& prefix);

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
// Terminates TLS (test PKI's server certificate) and relays to 127.0.0.1:upstreamPort.
Awaitable<void> TerminateTls(asio::ip::tcp::socket socket, uint16_t upstreamPort);

// A TLS terminator: a LoopbackServer-like listener whose connections get TerminateTls.
class TlsFront {
 public:
  TlsFront(asio::io_context& io, uint16_t upstreamPort);
  ~TlsFront();
  uint16_t Port() const { return port_; }

 private:
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
  uint16_t port_ = 0;
};

// A proxy daemon on a free loopback port; killed when the handle goes away.
class Daemon {
 public:
  // argvFor(port) gives the command line for a port (after writing any config file).
  Daemon(const std::string& dir, const std::string& name, const std::function<std::vector<std::string>(uint16_t)>& argvFor);
  bool Ready() const { return process_ != nullptr; }
  uint16_t Port() const { return port_; }
  std::string Output() const;

 private:
  std::unique_ptr<corvane::testing::Process> process_;
  uint16_t port_ = 0;
  std::string lastOutput_;
};

// tinyproxy allowing CONNECT to any port; with Basic authentication user/pass when auth.
std::unique_ptr<Daemon> StartTinyproxy(const std::string& dir, bool auth);
// microsocks; requiring username/password user/pass when auth.
std::unique_ptr<Daemon> StartMicrosocks(const std::string& dir, bool auth);

}  // namespace corvane::netproxy::testing
