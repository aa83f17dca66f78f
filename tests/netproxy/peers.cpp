#include "peers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/copy.h"
#include "core/socket_stream.h"
#include "core/tls_stream.h"
#include "testing/test_pki.h"

namespace corvane::netproxy::testing {

namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator&&;

Awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> acceptor, LoopbackServer::Handler handler) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kUseAwaitableTuple);
    if (ec) co_return;
    asio::co_spawn(acceptor->get_executor(), handler(MakeTcpStream(std::move(socket))), asio::detached);
  }
}

Awaitable<void> tlsAcceptLoop(std::shared_ptr<tcp::acceptor> acceptor, uint16_t upstreamPort) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kUseAwaitableTuple);
    if (ec) co_return;
    asio::co_spawn(acceptor->get_executor(), TerminateTls(std::move(socket), upstreamPort), asio::detached);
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

uint16_t freePort() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

bool accepting(uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  ErrorCode ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

asio::ssl::context& serverTlsContext() {
  static asio::ssl::context context = [] {
    const auto& pki = corvane::testing::GetTestPki();
    asio::ssl::context c(asio::ssl::context::tls_server);
    c.use_certificate_chain(asio::buffer(pki.serverCert));
    c.use_private_key(asio::buffer(pki.serverKey), asio::ssl::context::pem);
    return c;
  }();
  return context;
}

Awaitable<void> pump(Stream& dst, Stream& src) {
  co_await Copy(dst, src);
  // TLS has no half-close: the whole connection ends with the first direction.
  if (dst.ShutdownSend()) dst.Close();
}

}  // namespace

std::string MakeTempDir(const std::string& prefix) {
  std::string path = ::testing::TempDir() + prefix + "_XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  return path;
}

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

Awaitable<void> Silent(Stream stream) {
  co_await Record(std::move(stream), std::make_shared<Recording>());
}

Awaitable<void> TerminateTls(tcp::socket socket, uint16_t upstreamPort) {
  TlsSocket tls(std::move(socket), serverTlsContext());
  auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kUseAwaitableTuple);
  if (hec) co_return;
  Stream client = MakeTlsStream(std::move(tls));
  tcp::socket upstreamSocket(client.get_executor());
  auto [cec] = co_await upstreamSocket.async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), upstreamPort), kUseAwaitableTuple);
  if (cec) co_return;
  Stream upstream = MakeTcpStream(std::move(upstreamSocket));
  auto both = pump(upstream, client) && pump(client, upstream);
  co_await std::move(both);
}

TlsFront::TlsFront(asio::io_context& io, uint16_t upstreamPort) {
  acceptor_ = listen(io, asio::ip::make_address("127.0.0.1"), 0);
  if (!acceptor_) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1";
    return;
  }
  port_ = acceptor_->local_endpoint().port();
  asio::co_spawn(io, tlsAcceptLoop(acceptor_, upstreamPort), asio::detached);
}

TlsFront::~TlsFront() {
  ErrorCode ignored;
  if (acceptor_) acceptor_->close(ignored);
}

Daemon::Daemon(const std::string& dir, const std::string& name,
               const std::function<std::vector<std::string>(uint16_t)>& argvFor) {
  // The port was free when looked up; another process may take it before the daemon
  // binds it, so a daemon that does not come up is started again on another port.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const uint16_t port = freePort();
    auto process = std::make_unique<corvane::testing::Process>(argvFor(port), std::vector<std::string>{"PATH=/usr/bin:/bin"},
                                                               dir, name + std::to_string(attempt));
    const bool up = corvane::testing::Eventually([&] { return process->WaitFor(0ms).has_value() || accepting(port); }, 10s);
    if (up && !process->WaitFor(0ms).has_value()) {
      process_ = std::move(process);
      port_ = port;
      return;
    }
    lastOutput_ = process->Stdout() + process->Stderr();
  }
}

std::string Daemon::Output() const { return lastOutput_; }

std::unique_ptr<Daemon> StartTinyproxy(const std::string& dir, bool auth) {
  const std::string name = auth ? "tinyproxy_auth" : "tinyproxy";
  return std::make_unique<Daemon>(dir, name, [dir, name, auth](uint16_t port) {
    const std::string config = dir + "/" + name + ".conf";
    std::ofstream out(config);
    out << "Port " << port << "\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 60\nMaxClients 20\nLogLevel Info\n";
    // No ConnectPort line: CONNECT is allowed to every port.
    if (auth) out << "BasicAuth user pass\n";
    out.close();
    return std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", config};
  });
}

std::unique_ptr<Daemon> StartMicrosocks(const std::string& dir, bool auth) {
  return std::make_unique<Daemon>(dir, auth ? "microsocks_auth" : "microsocks", [auth](uint16_t port) {
    std::vector<std::string> argv{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
    if (auth) argv.insert(argv.end(), {"-u", "user", "-P", "pass"});
    return argv;
  });
}

}  // namespace corvane::netproxy::testing
