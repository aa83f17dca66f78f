#pragma once
// Streams over TLS on a TCP connection.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "core/stream.h"

namespace corvane {

using TlsSocket = asio::ssl::stream<asio::ip::tcp::socket>;

// Wraps a TLS connection whose handshake the caller has completed. Close closes the
// socket without a TLS close_notify, so the peer may read a "stream truncated" error
// rather than a clean end of stream; there is no send-side-only shutdown.
Stream MakeTlsStream(TlsSocket stream);

}  // namespace corvane
