#pragma once
// The one way to a jump proxy's tunnel port, shared by the per-session and the persistent
// tunnel: a TCP connection, direct or through the outbound proxy, tuned when it is plain
// TCP, then the mutual-TLS client handshake. Each of the two steps has its own time limit;
// a step cut short fails with the stream timeout error (IsTimeout).
//
// The dial neither logs nor reports: its callers know the operation and word its failure.

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/asio.h"
#include "core/error.h"
#include "mtls/tunnel_tls.h"
#include "netproxy/proxy_config.h"

namespace corvane::mtls {

// What tuning a plain TCP connection did not achieve; all clear when it all worked.
struct SocketTuning {
  ErrorCode noDelay;
  ErrorCode keepAlive;
  ErrorCode keepAlivePeriod;  // not tried when keep-alive could not be turned on
};

// Nagle's algorithm off and TCP keep-alive on with a 30 s period: a tunnel carries
// interactive traffic and may sit idle behind middleboxes.
SocketTuning TuneTunnelSocket(asio::ip::tcp::socket& socket);

enum class DialStep { Connect, Handshake };

struct TunnelDial {
  std::string address;                         // "host:port" of the tunnel endpoint
  std::optional<netproxy::ProxyConfig> proxy;  // used when its URL is not empty
  TunnelTLSConfig tls;
  std::chrono::nanoseconds connectLimit{std::chrono::seconds(30)};
  std::chrono::nanoseconds handshakeLimit{std::chrono::seconds(30)};
  // Told what tuning achieved on a plain TCP connection: the direct one, or the one to an
  // "http" or SOCKS5 proxy (an "https" proxy's is inside TLS at once and is not tuned).
  std::function<void(const SocketTuning&)> tuned;
  // Told when the path through the proxy stands, before the handshake.
  std::function<void()> throughProxy;
};

// Whether dial goes through the outbound proxy.
bool UsesProxy(const TunnelDial& dial);

struct DialedTunnel {
  std::optional<TLSConnection> connection;
  DialStep failedStep = DialStep::Connect;  // when there is no connection
  Error error;                              // the failed step's own error, unwrapped
};

// On failure everything opened is closed.
Awaitable<DialedTunnel> DialTunnel(TunnelDial dial);

}  // namespace corvane::mtls
