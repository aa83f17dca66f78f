/*
 * Sets up the server side of TLS. MakeServerContext builds a context that requires TLS 1.2 or
 * newer and loads the certificate chain and key; when asked, it also trusts the CA and demands a
 * client certificate. AcceptTls runs the handshake under a timer that closes the socket on expiry,
 * which turns a stalled handshake into a timeout error. It then reads the client certificate's
 * common name and wraps the socket as a Stream.
 */
#include "jump_proxy/tls.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/stream.hpp>

#include "core/tls_stream.h"

namespace corvane::devstack {

namespace {

std::string commonName(SSL* ssl) {
  // The get1 call takes a reference, which X509_free releases when cert leaves scope.
  std::unique_ptr<X509, decltype(&X509_free)> cert(SSL_get1_peer_certificate(ssl), X509_free);
  if (!cert) return {};
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Searching from -1 finds the first common-name entry when the subject has several.
  const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (index < 0) return {};
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
  // Any failure returns an empty string, the same as no certificate.
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

}  // namespace

Result<std::shared_ptr<asio::ssl::context>> MakeServerContext(const IssuedCertificate& server, const std::string& caPem,
                                                              bool requireClientCertificate) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1) {
    return Error::New("cannot require TLS 1.2");
  }
  ErrorCode ec;
  // Each later step runs only when the earlier ones succeeded, so ec holds the first failure.
  ctx->use_certificate_chain(asio::buffer(server.certificatePem), ec);
  if (!ec) ctx->use_private_key(asio::buffer(server.privateKeyPem), asio::ssl::context::pem, ec);
  if (!ec && requireClientCertificate) {
    ctx->add_certificate_authority(asio::buffer(caPem), ec);
    // A client without a certificate, or with one the CA did not sign, fails the handshake.
    if (!ec) ctx->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert, ec);
  }
  if (ec) return Error::FromCode(ec, "TLS server context");
  return ctx;
}

Awaitable<Result<TlsConnection>> AcceptTls(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> context,
                                           std::chrono::steady_clock::duration limit) {
  auto tls = std::make_shared<TlsSocket>(std::move(socket), *context);
  asio::steady_timer timer(tls->get_executor());
  timer.expires_after(limit);
  // The timer's handler may run after this coroutine ended: it owns what it touches.
  auto timedOut = std::make_shared<bool>(false);
  // The handler holds only a weak pointer, so it does nothing once the socket is gone.
  timer.async_wait([weak = std::weak_ptr<TlsSocket>(tls), timedOut](ErrorCode ec) {
    auto socket = weak.lock();
    if (ec || !socket) return;
    *timedOut = true;
    ErrorCode ignored;
    // Closing the socket under the handshake makes the handshake fail, and timedOut turns that
    // failure into a timeout error.
    socket->lowest_layer().close(ignored);
  });
  auto [ec] = co_await tls->async_handshake(asio::ssl::stream_base::server, kUseAwaitableTuple);
  // After cancel, a handler still pending runs with an error and returns without touching the
  // socket.
  timer.cancel();
  if (*timedOut) co_return Error::FromCode(make_error_code(StreamErrc::timeout), "TLS handshake");
  if (ec) {
    ErrorCode ignored;
    tls->lowest_layer().close(ignored);
    co_return Error::FromCode(ec, "TLS handshake");
  }
  // Read before the socket is moved into the stream.
  std::string peer = commonName(tls->native_handle());
  co_return TlsConnection{MakeTlsStream(std::move(*tls)), std::move(peer)};
}

}  // namespace corvane::devstack
