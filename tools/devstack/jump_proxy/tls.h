#pragma once
// The jump proxy's TLS: server contexts (TLS 1.2 or newer) and the server handshake.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "core/asio.h"
#include "core/error.h"
#include "core/stream.h"
#include "jump_proxy/issuing_ca.h"

namespace corvane::devstack {

// Presents server; with requireClientCertificate, only clients whose certificate caPem
// signed complete the handshake.
Result<std::shared_ptr<asio::ssl::context>> MakeServerContext(const IssuedCertificate& server, const std::string& caPem,
                                                              bool requireClientCertificate);

struct TlsConnection {
  Stream stream;
  std::string peerCommonName;  // empty without a client certificate
};

// The server handshake on socket, ended with a timeout error after limit.
Awaitable<Result<TlsConnection>> AcceptTls(asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> context,
                                           std::chrono::steady_clock::duration limit);

}  // namespace corvane::devstack
