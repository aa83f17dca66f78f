#pragma once
// The SOCKS5 handshake of the shared listener on one client socket, driven by the
// SOCKS5 codec: method selection ("no authentication" only) and one CONNECT request.
// Refusals the client is owed are answered here; version and method errors end the
// connection without a request reply.

#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "core/asio.h"
#include "core/error.h"
#include "socks5/wire.h"

namespace corvane::permanent {

// The longest domain name a request may carry.
inline constexpr std::size_t kMaxDomainLength = 253;

struct ConnectRequest {
  std::string host;  // a name as sent, or an address in its text form
  int port = 0;
};

// Reads the greeting and answers 05 00 (the method chosen), or 05 FF and fails when "no
// authentication" is not offered.
Awaitable<Result<socks5::Method>> handleAuth(asio::ip::tcp::socket& client);

// Reads one request; answers refusals (unsupported command or address type, empty or
// over-long name, port 0) before failing.
Awaitable<Result<ConnectRequest>> handleRequest(asio::ip::tcp::socket& client);

// The ten-byte reply with code and the zero IPv4 address and port.
Awaitable<ErrorCode> sendReply(asio::ip::tcp::socket& client, socks5::ReplyCode code);

}  // namespace corvane::permanent
