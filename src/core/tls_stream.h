#pragma once
// Streams over TLS: on a TCP connection, or on any other Stream (TLS through a TLS
// connection to an outbound proxy, say).

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <string>

#include "core/stream.h"

namespace corvane {

using TlsSocket = asio::ssl::stream<asio::ip::tcp::socket>;
using TlsOverStream = asio::ssl::stream<Stream>;

// Before a client handshake: the server certificate must name host (a DNS name, or an
// IP address, which is never sent as server name); a DNS name also goes out as SNI.
Error ExpectServerName(SSL* ssl, const std::string& host);

// Wraps a TLS connection whose handshake the caller has completed. Close closes the
// socket without a TLS close_notify, so the peer may read a "stream truncated" error
// rather than a clean end of stream; there is no send-side-only shutdown.
Stream MakeTlsStream(TlsSocket stream, TimeSourcePtr time = DefaultTimeSource());
// The same over a Stream; closing it closes the Stream beneath, whose time source the
// TLS stream's deadlines follow.
Stream MakeTlsStream(TlsOverStream stream);

}  // namespace corvane
