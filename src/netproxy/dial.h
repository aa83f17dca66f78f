#pragma once
// Opening a raw byte path to a host through an outbound proxy: HTTP CONNECT (over TCP,
// or over TLS for an "https" proxy) or SOCKS5. The caller runs its own TLS on the
// returned stream, owns it and closes it.
//
// Every failure closes whatever was opened. Lines go to the process log with the
// "[Proxy]" prefix; they name the proxy by its address, never its credentials.

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <string>

#include "core/asio.h"
#include "core/error.h"
#include "core/stream.h"
#include "netproxy/proxy_config.h"
#include "netproxy/proxy_endpoint.h"

namespace corvane::netproxy {

// Called on the plain TCP connection to the proxy right after it is established (not for
// an "https" proxy, whose TCP connection is inside TLS at once): keep-alive, buffers, a
// log line.
using SocketTuner = std::function<void(asio::ip::tcp::socket&)>;

// The bound on reaching the proxy (TCP connect, plus the TLS handshake for an "https"
// proxy), and separately on the proxy's answer to CONNECT.
inline constexpr std::chrono::seconds kProxyDialLimit{30};

// A stream to targetAddress ("host:port") through the configured proxy, positioned at the
// target's first byte. Fails with "proxy configuration is required" without a config or
// URL, "invalid proxy URL: ..." for a URL that does not parse (it is not trimmed), and
// "unsupported proxy scheme ..." for schemes other than http, https, socks5, socks5h.
// Runs on the calling coroutine's executor; the stream lives there.
Awaitable<Result<Stream>> DialThroughProxy(const ProxyConfig* config, std::string targetAddress, SocketTuner tune = {});

// HTTP CONNECT through proxy, with TLS to the proxy when useTLS (trusting the process
// trust pool, TLS 1.2 or newer, the proxy's host as server name). Bytes that the
// proxy sent after its response head are the first bytes read from the stream.
Awaitable<Result<Stream>> DialThroughHTTPConnect(ProxyEndpoint proxy, bool useTLS, std::string targetAddress,
                                                 SocketTuner tune = {},
                                                 std::chrono::nanoseconds limit = kProxyDialLimit);

// SOCKS5 CONNECT through proxy: a host name goes to the proxy as a name (the proxy
// resolves it), an IP literal as an address.
Awaitable<Result<Stream>> DialThroughSOCKS5(ProxyEndpoint proxy, std::string targetAddress, SocketTuner tune = {},
                                            std::chrono::nanoseconds limit = kProxyDialLimit);

}  // namespace corvane::netproxy
