#pragma once
// Streams over operating-system sockets: TCP and Unix-domain.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>

#include "core/stream.h"

namespace corvane {

Stream MakeTcpStream(asio::ip::tcp::socket socket, TimeSourcePtr time = DefaultTimeSource());
Stream MakeUnixStream(asio::local::stream_protocol::socket socket, TimeSourcePtr time = DefaultTimeSource());

// Resolves host and connects socket to the first address that answers.
Awaitable<ErrorCode> ResolveAndConnect(asio::ip::tcp::socket& socket, std::string host, std::string port);

// Opens a TCP connection to "host:port", resolving the host.
Awaitable<Result<asio::ip::tcp::socket>> DialTCP(std::string address);

// TCP keep-alive on, with probes after period of silence and every period after that.
ErrorCode SetKeepAlive(asio::ip::tcp::socket& socket);
ErrorCode SetKeepAlivePeriod(asio::ip::tcp::socket& socket, std::chrono::seconds period);

// "host:port" of a TCP endpoint, with IPv6 brackets.
std::string EndpointText(const asio::ip::tcp::endpoint& endpoint);

}  // namespace corvane
