#pragma once
// Reaching a proxy within a time limit: TCP, or TCP and a TLS handshake.

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string>

#include "core/asio.h"
#include "core/error.h"
#include "core/stream.h"
#include "netproxy/proxy_endpoint.h"

namespace corvane::netproxy {

// Resolves and connects to address ("host:port"), trying each resolved address in turn.
// Passing the limit fails with the stream timeout error ("i/o timeout").
Awaitable<Result<asio::ip::tcp::socket>> ConnectTCP(const std::string& address, std::chrono::nanoseconds limit);

// ConnectTCP and a TLS handshake with the proxy (TLS 1.2 or newer), both within one
// limit. The proxy's certificate must chain to the process trust pool (rootcerts::Pool:
// the operating system's store as OpenSSL's default paths give it, so SSL_CERT_FILE and
// SSL_CERT_DIR apply, plus the public roots) and name the proxy's host.
Awaitable<Result<Stream>> ConnectTLS(const ProxyEndpoint& proxy, std::chrono::nanoseconds limit);

}  // namespace corvane::netproxy
