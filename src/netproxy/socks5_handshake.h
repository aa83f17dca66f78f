#pragma once
// The client side of the SOCKS5 handshake on a stream already open to the proxy.

#include <chrono>
#include <optional>

#include "core/asio.h"
#include "core/error.h"
#include "core/stream.h"
#include "socks5/client_codec.h"

namespace corvane::netproxy {

// Greeting, the username/password sub-negotiation when credentials are given, and
// CONNECT to target, all within limit (by the stream's time source). Returns the stream
// positioned at the target's first byte; on failure the stream is closed.
Awaitable<Result<Stream>> HandshakeSOCKS5(Stream stream, std::optional<socks5::Credentials> credentials,
                                          socks5::Address target, std::chrono::nanoseconds limit);

}  // namespace corvane::netproxy
