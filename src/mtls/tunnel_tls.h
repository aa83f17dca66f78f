#pragma once
// The pieces of opening a mutual-TLS connection to the jump proxy that every tunnel
// kind shares: tuning the plain TCP connection and the client handshake.

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/asio.h"
#include "core/error.h"
#include "core/stream.h"
#include "mtls/client_certificate.h"

namespace corvane::rootcerts {
class TrustPool;
}

namespace corvane::mtls {

// What a TLS client connection to the jump proxy presents and trusts.
struct TunnelTLSConfig {
  std::shared_ptr<const ClientCertificate> certificate;
  std::shared_ptr<const rootcerts::TrustPool> roots;
  std::string serverName;  // host name or IP address the server certificate must name
  int minVersion = TLS1_2_VERSION;
};

struct TLSFacts {
  int version = 0;  // the negotiated protocol version number (0x0303 for TLS 1.2)
  int cipher = 0;   // the cipher suite number
  std::string negotiatedProtocol;
};

struct TLSConnection {
  Stream stream;
  TLSFacts facts;
};

// The host name of a tunnel URL (IPv6 without brackets): the address to dial with the
// tunnel port, and the name the server certificate must carry. Its own port is ignored.
Result<std::string> TunnelHostName(std::string_view url);

// Runs the client handshake over a TCP socket or over any Stream. On failure the
// transport is closed.
Awaitable<Result<TLSConnection>> HandshakeTunnelTLS(asio::ip::tcp::socket socket, const TunnelTLSConfig& config);
Awaitable<Result<TLSConnection>> HandshakeTunnelTLS(Stream transport, const TunnelTLSConfig& config);

}  // namespace corvane::mtls
