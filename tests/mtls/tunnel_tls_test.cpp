/*
 * Checks the tunnel's client TLS handshake against a real loopback TCP server built from the test
 * PKI. Each case varies the trust pool, the expected server name, whether a client certificate is
 * sent, and the server's highest TLS version. For each case one coroutine accepts and runs the
 * server handshake while another dials and runs HandshakeTunnelTLS, and a connection counts only
 * when both sides succeed. Successful connections are further checked for a TLS version of at
 * least 1.2, a nonzero cipher and no negotiated application protocol.
 */
#include "mtls/tunnel_tls.h"

#include <gtest/gtest.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "core/socket_stream.h"
#include "rootcerts/rootcerts.h"
#include "testing/async.h"
#include "testing/test_pki.h"

namespace corvane::mtls {
namespace {

using asio::ip::tcp;
using asio::experimental::awaitable_operators::operator&&;

// Returns a pool trusting only the given CA. If parsing fails, the test is marked failed and the
// pool comes back empty.
std::shared_ptr<const rootcerts::TrustPool> poolOf(const std::string& caPEM) {
  auto pool = std::make_shared<rootcerts::TrustPool>();
  auto ca = rootcerts::ParseCACertificatePEM(caPEM);
  EXPECT_TRUE(ca.ok()) << ca.error();
  if (ca.ok()) pool->AddCert(ca->get());
  return pool;
}

// Accepts one connection and runs the server handshake; true when it succeeded.
Awaitable<bool> serveOnce(tcp::acceptor& acceptor, asio::ssl::context& context) {
  // An accept error or a failed server handshake both give false.
  auto [ec, socket] = co_await acceptor.async_accept(kUseAwaitableTuple);
  if (ec) co_return false;
  asio::ssl::stream<tcp::socket> tls(std::move(socket), context);
  auto [handshakeError] = co_await tls.async_handshake(asio::ssl::stream_base::server, kUseAwaitableTuple);
  co_return !handshakeError;
}

// A dial failure is returned as the error, without attempting a handshake.
Awaitable<Result<TLSConnection>> connectOnce(uint16_t port, TunnelTLSConfig config) {
  auto socket = co_await DialTCP("127.0.0.1:" + std::to_string(port));
  if (!socket.ok()) co_return socket.error();
  co_return co_await HandshakeTunnelTLS(std::move(*socket), config);
}

TEST(TunnelTLS, TheServerMustChainToThePoolAndNameTheHost) {
  const auto& pki = testing::GetTestPki();
  auto certificate = ClientCertificate::FromPEM(pki.clientCert, pki.clientKey);
  ASSERT_TRUE(certificate.ok());
  const auto trusted = poolOf(pki.caCert);
  // An empty pool trusts nothing, so the server's chain cannot verify.
  const auto empty = std::make_shared<rootcerts::TrustPool>();

  struct Case {
    const char* name;
    std::shared_ptr<const rootcerts::TrustPool> roots;
    std::string serverName;
    bool presentCertificate;
    int serverMaxVersion;  // 0: any
    bool wantOK;           // both handshakes succeed
  };
  const Case cases[] = {
      {"trusted, by address", trusted, "127.0.0.1", true, 0, true},
      {"trusted, by name", trusted, "localhost", true, 0, true},
      {"server not in the pool", empty, "127.0.0.1", true, 0, false},
      {"certificate names another host", trusted, "jump.example.com", true, 0, false},
      {"no client certificate", trusted, "127.0.0.1", false, 0, false},
      {"server offers only TLS 1.1", trusted, "127.0.0.1", true, TLS1_1_VERSION, false},
  };
  for (const auto& c : cases) {
    // A fresh io_context and server context for each case keep one case's version settings out of
    // the next.
    asio::io_context io;
    asio::ssl::context serverContext = testing::MakeTlsContext(pki, true);
    if (c.serverMaxVersion != 0) {
      // Lowering the server's minimum to TLS 1.0 and its security level to 0 lets it actually
      // offer the capped version, so the refusal has to come from the client.
      SSL_CTX_set_min_proto_version(serverContext.native_handle(), TLS1_VERSION);
      SSL_CTX_set_max_proto_version(serverContext.native_handle(), c.serverMaxVersion);
      SSL_CTX_set_security_level(serverContext.native_handle(), 0);
    }
    TunnelTLSConfig config{
        .certificate = c.presentCertificate ? *certificate : nullptr, .roots = c.roots, .serverName = c.serverName};
    testing::RunAsync(io, [&]() -> Awaitable<void> {
      // Port 0 has the system pick a free port, which is then read back through local_endpoint.
      tcp::acceptor acceptor(co_await asio::this_coro::executor, {asio::ip::make_address("127.0.0.1"), 0});
      // Both handshakes are awaited together because each needs the other side to be running.
      auto both = serveOnce(acceptor, serverContext) && connectOnce(acceptor.local_endpoint().port(), config);
      auto [served, connected] = co_await std::move(both);
      // Under TLS 1.3 the client may finish before the server refuses its (missing)
      // certificate: a connection counts when both sides finished.
      EXPECT_EQ(connected.ok() && served, c.wantOK) << c.name << ": " << (connected.ok() ? Error() : connected.error());
      if (c.wantOK && connected.ok()) {
        // These checks only apply to the cases expected to succeed.
        EXPECT_GE(connected->facts.version, TLS1_2_VERSION) << c.name;
        EXPECT_NE(connected->facts.cipher, 0) << c.name;
        EXPECT_EQ(connected->facts.negotiatedProtocol, "") << c.name;
      }
    });
  }
}

}  // namespace
}  // namespace corvane::mtls
