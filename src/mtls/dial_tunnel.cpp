/*
 * Dials a jump proxy's tunnel port in two time-limited steps. The first builds a TCP path, either
 * through the outbound proxy with netproxy::DialThroughProxy or directly with DialTCP. The second
 * runs the mutual-TLS client handshake in handshakeStep. The same tuner closure is handed to the
 * proxy dial and applied by hand to a direct socket. A failed step comes back in DialedTunnel with
 * its step and its own error.
 */
#include "mtls/dial_tunnel.h"

#include "core/socket_stream.h"
#include "core/time_limit.h"
#include "netproxy/dial.h"

namespace corvane::mtls {

namespace {

constexpr std::chrono::seconds kKeepAlivePeriod{30};

// Templated on the transport so a direct socket keeps its own type under TLS. A handshake that
// runs past handshakeLimit fails like any other handshake error and is tagged DialStep::Handshake.
template <class Transport>
Awaitable<DialedTunnel> handshakeStep(Transport transport, const TunnelDial& dial) {
  auto handshake = HandshakeTunnelTLS(std::move(transport), dial.tls);
  auto limited = WithinLimit(dial.handshakeLimit, std::move(handshake));
  auto connection = co_await std::move(limited);
  if (!connection.ok()) co_return DialedTunnel{.failedStep = DialStep::Handshake, .error = connection.error()};
  co_return DialedTunnel{.connection = std::move(*connection)};
}

}  // namespace

// Errors are collected, not thrown: the error_code overload of set_option fills out.noDelay. The
// keep-alive period is tried only when turning keep-alive on reported no error.
SocketTuning TuneTunnelSocket(asio::ip::tcp::socket& socket) {
  SocketTuning out;
  socket.set_option(asio::ip::tcp::no_delay(true), out.noDelay);
  out.keepAlive = SetKeepAlive(socket);
  if (!out.keepAlive) out.keepAlivePeriod = SetKeepAlivePeriod(socket, kKeepAlivePeriod);
  return out;
}

// A proxy config whose URL is empty counts as no proxy and leads to a direct dial.
bool UsesProxy(const TunnelDial& dial) { return dial.proxy && !dial.proxy->URL.empty(); }

Awaitable<DialedTunnel> DialTunnel(TunnelDial dial) {
  // dial lives in this coroutine's frame, which outlives every await that can run the closure, so
  // capturing it by reference is enough.
  netproxy::SocketTuner tune = [&dial](asio::ip::tcp::socket& socket) {
    const SocketTuning tuning = TuneTunnelSocket(socket);
    if (dial.tuned) dial.tuned(tuning);
  };
  if (UsesProxy(dial)) {
    auto reaching = netproxy::DialThroughProxy(&*dial.proxy, dial.address, std::move(tune));
    auto limited = WithinLimit(dial.connectLimit, std::move(reaching));
    auto path = co_await std::move(limited);
    if (!path.ok()) co_return DialedTunnel{.failedStep = DialStep::Connect, .error = path.error()};
    // Called only once the proxy path stood within connectLimit, and before the handshake starts.
    if (dial.throughProxy) dial.throughProxy();
    auto handshaking = handshakeStep(std::move(*path), dial);
    co_return co_await std::move(handshaking);
  }
  // A direct connection keeps its socket type under TLS: no type-erased layer between them.
  auto connecting = DialTCP(dial.address);
  auto limited = WithinLimit(dial.connectLimit, std::move(connecting));
  auto socket = co_await std::move(limited);
  if (!socket.ok()) co_return DialedTunnel{.failedStep = DialStep::Connect, .error = socket.error()};
  tune(*socket);
  auto handshaking = handshakeStep(std::move(*socket), dial);
  co_return co_await std::move(handshaking);
}

}  // namespace corvane::mtls
