// The stream contract over the tunnel's TLS stream: the client handshake the tunnels run,
// over an in-memory pipe, against a server of the in-test CA.

#include <boost/asio/ssl/context.hpp>

#include "core/pipe_stream.h"
#include "core/tls_stream.h"
#include "mtls/tunnel_tls.h"
#include "rootcerts/rootcerts.h"
#include "testing/stream_contract.h"
#include "testing/test_pki.h"

namespace corvane::testing {
namespace {

using asio::experimental::awaitable_operators::operator&&;

mtls::TunnelTLSConfig ClientConfig() {
  const auto& pki = GetTestPki();
  auto certificate = mtls::ClientCertificate::FromPEM(pki.clientCert, pki.clientKey);
  EXPECT_TRUE(certificate.ok());
  auto roots = std::make_shared<rootcerts::TrustPool>();
  auto ca = rootcerts::ParseCACertificatePEM(pki.caCert);
  EXPECT_TRUE(ca.ok());
  if (ca.ok()) roots->AddCert(ca->get());
  return mtls::TunnelTLSConfig{
      .certificate = certificate.ok() ? *certificate : nullptr, .roots = roots, .serverName = "127.0.0.1"};
}

// Runs the server side of the handshake over the pipe. On success the TLS stream is wrapped as a
// Stream; on failure the error is returned, marked as the server handshake.
Awaitable<Result<Stream>> ServeHandshake(TlsOverStream& server) {
  auto [ec] = co_await server.async_handshake(asio::ssl::stream_base::server, kUseAwaitableTuple);
  if (ec) co_return Error::FromCode(ec, "server handshake");
  co_return MakeTlsStream(std::move(server));
}

// The server context and client config are static, so they are built once and shared by every pair
// the contract suite asks for. The pipe uses the suite's time source.
Awaitable<StreamPair> MakeTunnelTlsPair(TimeSourcePtr time) {
  static asio::ssl::context serverContext = MakeTlsContext(GetTestPki(), true);
  static const mtls::TunnelTLSConfig clientConfig = ClientConfig();
  auto ex = co_await asio::this_coro::executor;
  auto [a, b] = MakePipe(ex, PipeOptions{.time = time});
  TlsOverStream server(std::move(b), serverContext);
  // The two handshakes run together through operator&& because each side waits for the other's
  // messages over the pipe; awaiting one before starting the other would never finish.
  auto handshakes = mtls::HandshakeTunnelTLS(std::move(a), clientConfig) && ServeHandshake(server);
  auto [client, served] = co_await std::move(handshakes);
  EXPECT_TRUE(client.ok()) << client.error();
  EXPECT_TRUE(served.ok()) << served.error();
  co_return StreamPair{std::move(client->stream), std::move(*served)};
}

// Registers the tunnel's TLS-over-pipe stream as one kind in the shared stream contract suite. The
// two flags, as named in their comments, select which contract expectations apply to this kind.
INSTANTIATE_TEST_SUITE_P(TunnelTls, StreamContract,
                         ::testing::Values(StreamKind{"TunnelTlsOverPipe", MakeTunnelTlsPair,
                                                      /*shutdownSend=*/false, /*endMayBeTruncated=*/true}),
                         StreamKindName);

}  // namespace
}  // namespace corvane::testing
