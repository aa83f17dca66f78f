/*
 * Runs the TLS terminator. The constructor listens on a loopback port the system picks, spawns
 * acceptLoop on the front's own io_context and runs that context on a thread. Each accepted socket
 * gets a detached terminate coroutine: it completes the server handshake, connects to the upstream
 * port and relays bytes both ways with two pumps. The destructor stops the context and joins the
 * thread.
 */
#include "testing/tls_front.h"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "core/copy.h"
#include "core/socket_stream.h"
#include "core/tls_stream.h"

namespace corvane::testing {

namespace {

using asio::experimental::awaitable_operators::operator&&;
using asio::ip::tcp;

asio::ssl::context serverContext(const TlsFrontOptions& options) {
  asio::ssl::context context(asio::ssl::context::tls_server);
  context.use_certificate_chain(asio::buffer(options.server.cert));
  context.use_private_key(asio::buffer(options.server.key), asio::ssl::context::pem);
  SSL_CTX* native = context.native_handle();
  // 0 keeps OpenSSL's defaults; any other value caps the version, and a cap below TLS 1.2 also
  // lowers the floor and the security level.
  if (options.maxVersion != 0) {
    if (options.maxVersion < TLS1_2_VERSION) {
      // Old versions need the lowest security level and an explicit floor to be offered.
      SSL_CTX_set_security_level(native, 0);
      SSL_CTX_set_min_proto_version(native, TLS1_VERSION);
    }
    SSL_CTX_set_max_proto_version(native, options.maxVersion);
  }
  return context;
}

Awaitable<void> pump(Stream& dst, Stream& src) {
  co_await Copy(dst, src);
  // TLS has no half-close: the whole connection ends with the first direction.
  if (dst.ShutdownSend()) dst.Close();
}

Awaitable<void> terminate(tcp::socket socket, asio::ssl::context& context, uint16_t upstreamPort) {
  TlsSocket tls(std::move(socket), context);
  auto [hec] = co_await tls.async_handshake(asio::ssl::stream_base::server, kUseAwaitableTuple);
  // A failed handshake ends only this connection's coroutine; the front keeps accepting.
  if (hec) co_return;
  Stream client = MakeTlsStream(std::move(tls));
  tcp::socket upstreamSocket(client.get_executor());
  auto [cec] = co_await upstreamSocket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), upstreamPort),
                                                     kUseAwaitableTuple);
  if (cec) co_return;
  Stream upstream = MakeTcpStream(std::move(upstreamSocket));
  // The && operator waits for both pumps to finish; if one throws, the other is cancelled.
  auto both = pump(upstream, client) && pump(client, upstream);
  co_await std::move(both);
}

Awaitable<void> acceptLoop(tcp::acceptor& acceptor, asio::ssl::context& context, uint16_t upstreamPort) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kUseAwaitableTuple);
    if (ec) co_return;
    // Each connection is detached so a slow relay never holds up accepting. All of them run on the
    // acceptor's executor and so on the front's one thread.
    asio::co_spawn(acceptor.get_executor(), terminate(std::move(socket), context, upstreamPort), asio::detached);
  }
}

}  // namespace

TlsFront::TlsFront(uint16_t upstreamPort, const TlsFrontOptions& options)
    : tls_(serverContext(options)), acceptor_(io_) {
  ErrorCode ec;
  // Port 0 lets the system choose a free port, which is read back after listen.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    // ADD_FAILURE fails the test without aborting it. The front then starts no thread, and Port()
    // stays 0.
    ADD_FAILURE() << "cannot listen on 127.0.0.1: " << ec.message();
    return;
  }
  port_ = acceptor_.local_endpoint().port();
  // The loop is spawned before the thread starts, so run() has work and does not return at once.
  asio::co_spawn(io_, acceptLoop(acceptor_, tls_, upstreamPort), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

TlsFront::~TlsFront() {
  // stop() makes run() return even while connections are open, so join does not wait for relays to
  // end.
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

TestCert TestPkiServer() {
  const TestPki& pki = GetTestPki();
  return TestCert{pki.serverCert, pki.serverKey};
}

}  // namespace corvane::testing
