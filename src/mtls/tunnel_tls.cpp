/*
 * Builds a fresh TLS client context per connection from a TunnelTLSConfig. One template runs the
 * client handshake over either a TCP socket or an existing Stream. It returns the encrypted stream
 * with the negotiated version, cipher and ALPN protocol. On handshake failure the underlying
 * transport is closed, and the error carries the verifier's reason when certificate verification
 * refused the peer.
 */
#include "mtls/tunnel_tls.h"

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/url/parse.hpp>

#include "core/format.h"
#include "core/tls_stream.h"
#include "rootcerts/trust_pool.h"

namespace corvane::mtls {

namespace {

Result<asio::ssl::context> makeContext(const TunnelTLSConfig& config) {
  asio::ssl::context context(asio::ssl::context::tls_client);
  SSL_CTX* native = context.native_handle();
  SSL_CTX_set_min_proto_version(native, config.minVersion);
  if (config.roots) {
    if (Error err = config.roots->ApplyTo(native)) return err;
  }
  // Requires a verified server certificate while keeping whatever verify callback the context
  // already has, so only the mode changes.
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, SSL_CTX_get_verify_callback(native));
  if (config.certificate) {
    if (Error err = config.certificate->UseIn(native)) return err;
  }
  return context;
}

// The handshake's error as text: the verifier's own reason when it refused the peer.
Error handshakeError(SSL* ssl, const ErrorCode& ec) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    const std::string reason = rootcerts::RefusalOf(ssl);
    return Error::New(reason.empty() ? X509_verify_cert_error_string(verify) : reason);
  }
  return Error::FromCode(ec);
}

void closeTransport(asio::ip::tcp::socket& socket) {
  ErrorCode ignored;
  socket.close(ignored);
}
void closeTransport(Stream& stream) { stream.Close(); }

TLSFacts factsOf(SSL* ssl) {
  TLSFacts facts;
  facts.version = SSL_version(ssl);
  // Without a current cipher or an ALPN selection the fields stay 0 and empty.
  if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl)) facts.cipher = SSL_CIPHER_get_protocol_id(cipher);
  const unsigned char* alpn = nullptr;
  unsigned int alpnLength = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpnLength);
  if (alpn != nullptr) facts.negotiatedProtocol.assign(reinterpret_cast<const char*>(alpn), alpnLength);
  return facts;
}

// Takes transport and config by value: a coroutine keeps its parameters in its frame, so the
// caller's config reference need not outlive the handshake.
template <typename Transport>
Awaitable<Result<TLSConnection>> handshake(Transport transport, TunnelTLSConfig config) {
  auto context = makeContext(config);
  if (!context.ok()) co_return context.error();
  // The connection holds its own reference to the context's settings.
  asio::ssl::stream<Transport> tls(std::move(transport), *context);
  if (Error err = ExpectServerName(tls.native_handle(), config.serverName)) co_return err;
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kUseAwaitableTuple);
  if (ec) {
    Error err = handshakeError(tls.native_handle(), ec);
    closeTransport(tls.next_layer());
    co_return err;
  }
  TLSFacts facts = factsOf(tls.native_handle());
  co_return TLSConnection{MakeTlsStream(std::move(tls)), std::move(facts)};
}

}  // namespace

Result<std::string> TunnelHostName(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return Error::FromCode(parsed.error());
  // IPv6 hosts come back without brackets; other hosts are percent-decoded.
  if (parsed->host_type() == boost::urls::host_type::ipv6) return parsed->host_ipv6_address().to_string();
  return parsed->encoded_host().decode();
}

Awaitable<Result<TLSConnection>> HandshakeTunnelTLS(asio::ip::tcp::socket socket, const TunnelTLSConfig& config) {
  return handshake(std::move(socket), config);
}

Awaitable<Result<TLSConnection>> HandshakeTunnelTLS(Stream transport, const TunnelTLSConfig& config) {
  return handshake(std::move(transport), config);
}

}  // namespace corvane::mtls
