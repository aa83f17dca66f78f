// HTTP CONNECT through a proxy (RFC 9110 section 9.3.6).

#include <openssl/evp.h>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "core/prepend_stream.h"
#include "core/socket_stream.h"
#include "logger/logger.h"
#include "netproxy/connect.h"
#include "netproxy/dial.h"

namespace corvane::netproxy {

namespace {

namespace http = boost::beast::http;

// The response head must fit in this read buffer.
constexpr std::size_t kResponseBufferSize = 4096;

std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string connectRequest(const std::string& target, const std::optional<ProxyCredentials>& credentials) {
  std::string request = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n", target, target);
  if (credentials) {
    request +=
        fmt::format("Proxy-Authorization: Basic {}\r\n", base64(credentials->username + ":" + credentials->password));
  }
  request += "\r\n";
  return request;
}

// The status as the response line gives it: "407 Proxy Authentication Required".
std::string statusText(const http::response_parser<http::empty_body>::value_type& response) {
  if (response.reason().empty()) return std::to_string(response.result_int());
  return fmt::format("{} {}", response.result_int(), std::string_view(response.reason()));
}

Awaitable<Result<Stream>> connectToProxy(const ProxyEndpoint& proxy, bool useTLS, const SocketTuner& tune,
                                         std::chrono::nanoseconds limit) {
  if (useTLS) co_return co_await ConnectTLS(proxy, limit);
  auto socket = co_await ConnectTCP(proxy.address, limit);
  if (!socket) co_return socket.error();
  if (tune) tune(*socket);
  co_return MakeTcpStream(std::move(*socket));
}

}  // namespace

Awaitable<Result<Stream>> DialThroughHTTPConnect(ProxyEndpoint proxy, bool useTLS, std::string targetAddress,
                                                 SocketTuner tune, std::chrono::nanoseconds limit) {
  logger::LogDebugf("[Proxy] HTTP CONNECT dialing {} via {} (tls={})", targetAddress, proxy.address, useTLS);
  auto connected = co_await connectToProxy(proxy, useTLS, tune, limit);
  if (!connected) co_return Wrapf(connected.error(), "failed to connect to proxy {}", proxy.address);
  Stream stream = std::move(*connected);

  if (targetAddress.find_first_of("\r\n") != std::string::npos) {
    stream.Close();
    co_return Error::New("invalid target address: contains CR/LF");
  }

  // A proxy that accepts and then stays silent must not hold the dial forever.
  stream.SetDeadline(stream.After(limit));
  const std::string request = connectRequest(targetAddress, proxy.credentials);
  auto [writeError, written] = co_await asio::async_write(stream, asio::buffer(request), kUseAwaitableTuple);
  if (writeError) {
    stream.Close();
    co_return Wrapf(Error::FromCode(writeError), "failed to send CONNECT request");
  }

  boost::beast::flat_buffer buffer(kResponseBufferSize);
  http::response_parser<http::empty_body> parser;
  auto [readError, headSize] = co_await http::async_read_header(stream, buffer, parser, kUseAwaitableTuple);
  if (readError) {
    stream.Close();
    co_return Wrapf(Error::FromCode(readError), "failed to read CONNECT response");
  }
  stream.SetDeadline({});

  const auto& response = parser.get();
  if (response.result_int() != 200) {
    stream.Close();
    co_return Errorf("proxy CONNECT failed with status {}: {}", response.result_int(), statusText(response));
  }
  logger::LogInfof("[Proxy] HTTP CONNECT tunnel established to {} via {}", targetAddress, proxy.address);
  // The proxy may already have relayed the target's first bytes behind the head.
  const auto rest = buffer.data();
  std::string early(static_cast<const char*>(rest.data()), rest.size());
  co_return PrependConn(std::move(stream), std::move(early));
}

}  // namespace corvane::netproxy
