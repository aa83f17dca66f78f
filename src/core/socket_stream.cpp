#include "core/socket_stream.h"

#if defined(_WIN32)
#include <winsock2.h>
// After winsock2.h, which it needs.
#include <mstcpip.h>
#else
#include <netinet/tcp.h>
#endif

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>

#include "core/format.h"

namespace corvane {

namespace {

// Asio's operations hold the handler bound to the socket's executor: given the bare
// IoHandler they would convert the executor into a type-erased completion executor on
// every operation, two heap allocations each (Boost 1.81). The handler completes on that
// executor either way.
template <class Socket>
class SocketStreamImpl final : public StreamImpl {
 public:
  explicit SocketStreamImpl(Socket socket) : socket_(std::move(socket)) {}

  asio::any_io_executor Executor() const override { return const_cast<Socket&>(socket_).get_executor(); }

  void ReadSome(asio::mutable_buffer buffer, IoHandler handler) override {
    socket_.async_read_some(buffer, asio::bind_executor(socket_.get_executor(), std::move(handler)));
  }

  void WriteSome(const ConstBuffers& buffers, IoHandler handler) override {
    socket_.async_write_some(buffers, asio::bind_executor(socket_.get_executor(), std::move(handler)));
  }

  void Close() override {
    ErrorCode ignored;
    socket_.shutdown(Socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  ErrorCode ShutdownSend() override {
    ErrorCode ec;
    socket_.shutdown(Socket::shutdown_send, ec);
    return ec;
  }

  std::string LocalAddress() const override {
    ErrorCode ec;
    auto ep = socket_.local_endpoint(ec);
    return ec ? std::string() : text(ep);
  }

  std::string RemoteAddress() const override {
    ErrorCode ec;
    auto ep = socket_.remote_endpoint(ec);
    return ec ? std::string() : text(ep);
  }

 private:
  static std::string text(const asio::ip::tcp::endpoint& ep) { return EndpointText(ep); }
  static std::string text(const asio::local::stream_protocol::endpoint& ep) { return ep.path(); }

  Socket socket_;
};

}  // namespace

std::string EndpointText(const asio::ip::tcp::endpoint& endpoint) {
  return JoinHostPort(endpoint.address().to_string(), endpoint.port());
}

Stream MakeTcpStream(asio::ip::tcp::socket socket, TimeSourcePtr time) {
  // Tunnels carry interactive traffic: small writes (keystrokes, window updates) must
  // not wait for Nagle's algorithm to coalesce them with an ACK.
  ErrorCode ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  return Stream(std::make_unique<SocketStreamImpl<asio::ip::tcp::socket>>(std::move(socket)), std::move(time));
}

Awaitable<ErrorCode> ResolveAndConnect(asio::ip::tcp::socket& socket, std::string host, std::string port) {
  asio::ip::tcp::resolver resolver(socket.get_executor());
  auto [resolveError, endpoints] = co_await resolver.async_resolve(host, port, kUseAwaitableTuple);
  if (resolveError) co_return resolveError;
  auto [connectError, endpoint] = co_await asio::async_connect(socket, endpoints, kUseAwaitableTuple);
  co_return connectError;
}

Awaitable<Result<asio::ip::tcp::socket>> DialTCP(std::string address) {
  std::string host, port;
  if (!SplitHostPort(address, host, port)) co_return Errorf("address {}: missing port in address", address);
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  if (ErrorCode ec = co_await ResolveAndConnect(socket, std::move(host), std::move(port))) {
    co_return Error::FromCode(ec, fmt::format("dial tcp {}", address));
  }
  co_return std::move(socket);
}

ErrorCode SetKeepAlive(asio::ip::tcp::socket& socket) {
  ErrorCode ec;
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  return ec;
}

ErrorCode SetKeepAlivePeriod(asio::ip::tcp::socket& socket, std::chrono::seconds period) {
#if defined(_WIN32)
  // One call sets both times (in milliseconds) on every Windows version; the per-value
  // socket options exist only since Windows 10 1709.
  const auto milliseconds = static_cast<ULONG>(std::chrono::milliseconds(period).count());
  tcp_keepalive values{.onoff = 1, .keepalivetime = milliseconds, .keepaliveinterval = milliseconds};
  DWORD returned = 0;
  if (::WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
                 nullptr) != 0) {
    return ErrorCode(::WSAGetLastError(), asio::error::get_system_category());
  }
  return {};
#else
  const int seconds = static_cast<int>(period.count());
  ErrorCode ec;
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(seconds), ec);
  if (!ec) socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(seconds), ec);
  return ec;
#endif
}

Stream MakeUnixStream(asio::local::stream_protocol::socket socket, TimeSourcePtr time) {
  return Stream(std::make_unique<SocketStreamImpl<asio::local::stream_protocol::socket>>(std::move(socket)),
                std::move(time));
}

}  // namespace corvane
