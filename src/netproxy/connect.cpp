/*
 * Connects to proxies within a time bound by racing each network operation against a timer with
 * the awaitable || operator, which ends the losing branch. When the timer wins, the result is the
 * stream timeout error. ConnectTLS builds on ConnectTCP and adds a verified TLS handshake with the
 * proxy.
 */
#include "netproxy/connect.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>

#include "core/format.h"
#include "core/socket_stream.h"
#include "core/time_source.h"
#include "core/tls_stream.h"
#include "rootcerts/rootcerts.h"

namespace corvane::netproxy {

namespace {

using asio::experimental::awaitable_operators::operator||;
using asio::ip::tcp;

Error timeoutError() { return Error::FromCode(make_error_code(StreamErrc::timeout)); }

// A TLS client context for one proxy connection. It shares the process trust pool's store,
// loaded once at start, so a dial reads no trust files.
Result<asio::ssl::context> clientContext() {
  asio::ssl::context context(asio::ssl::context::tls_client);
  if (SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION) != 1) {
    return Error::New("set minimum TLS version");
  }
  if (Error err = rootcerts::Pool().ApplyTo(context.native_handle())) return err;
  return context;
}

}  // namespace

Awaitable<Result<tcp::socket>> ConnectTCP(const std::string& address, std::chrono::nanoseconds limit) {
  std::string host;
  std::string port;
  if (!SplitHostPort(address, host, port)) co_return Error::New("missing port in address");
  const auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  asio::steady_timer timer(executor, limit);
  // The resolver cannot be interrupted: a name lookup that hangs holds the limit up.
  auto attempt = ResolveAndConnect(socket, std::move(host), std::move(port));
  auto expiry = timer.async_wait(kUseAwaitableTuple);
  // outcome is a variant: index 0 holds the connect attempt's error code, index 1 means the timer
  // fired first.
  auto race = std::move(attempt) || std::move(expiry);
  const auto outcome = co_await std::move(race);
  if (outcome.index() == 1) co_return timeoutError();
  if (const ErrorCode ec = std::get<0>(outcome)) co_return Error::FromCode(ec);
  co_return std::move(socket);
}

Awaitable<Result<Stream>> ConnectTLS(const ProxyEndpoint& proxy, std::chrono::nanoseconds limit) {
  const TimeSourcePtr time = DefaultTimeSource();
  // The deadline is fixed before connecting, so the handshake gets only what the TCP connect left:
  // with a 30s limit and a 12s connect, about 18s remain.
  const auto deadline = time->After(limit);
  // Built before any socket is opened, so a trust-store failure costs no connection.
  auto context = clientContext();
  if (!context) co_return context.error();
  auto socket = co_await ConnectTCP(proxy.address, limit);
  if (!socket) co_return socket.error();
  TlsSocket tls(std::move(*socket), *context);
  // Set before the handshake, so a proxy certificate that does not name proxy.host fails it.
  if (auto err = ExpectServerName(tls.native_handle(), proxy.host)) co_return err;

  auto timer = time->MakeTimer(tls.get_executor());
  timer->ExpiresAt(deadline);
  auto handshake = tls.async_handshake(asio::ssl::stream_base::client, kUseAwaitableTuple);
  auto expiry = timer->async_wait(kUseAwaitableTuple);
  auto race = std::move(handshake) || std::move(expiry);
  const auto outcome = co_await std::move(race);
  if (outcome.index() == 1) co_return timeoutError();
  if (const auto [ec] = std::get<0>(outcome); ec) co_return Error::FromCode(ec, "TLS handshake");
  co_return MakeTlsStream(std::move(tls));
}

}  // namespace corvane::netproxy
