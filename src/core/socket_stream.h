#pragma once
// Streams over operating-system sockets: TCP and Unix-domain.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "core/stream.h"

namespace corvane {

Stream MakeTcpStream(asio::ip::tcp::socket socket);
Stream MakeUnixStream(asio::local::stream_protocol::socket socket);

// "host:port" of a TCP endpoint, with IPv6 brackets.
std::string EndpointText(const asio::ip::tcp::endpoint& endpoint);

}  // namespace corvane
