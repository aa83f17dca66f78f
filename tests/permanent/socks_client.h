#pragma once
// A blocking SOCKS5 client connection for tests of the shared listener: the test
// thread speaks raw bytes, every wait bounded by socket time limits.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <string>

#include "core/asio.h"
#include "socks5/client_codec.h"
#include "socks5/wire.h"
#include "testing/socket_time_limit.h"

namespace corvane::permanent::testing {

class SocksClient {
 public:
  explicit SocksClient(uint16_t port, const std::string& host = "127.0.0.1") {
    socket_.connect({asio::ip::make_address(host), port}, connectError_);
    corvane::testing::LimitBlockingCalls(socket_, std::chrono::seconds(10));
  }
  bool Connected() const { return !connectError_; }

  void Send(std::string_view bytes) {
    ErrorCode ec;
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
  }
  // Exactly n bytes, or fewer when the connection ended first.
  std::string Read(std::size_t n) {
    std::string out(n, '\0');
    ErrorCode ec;
    out.resize(asio::read(socket_, asio::buffer(out), ec));
    return out;
  }
  // Everything until the peer ends the connection (or the time limit passes).
  std::string ReadToEnd() {
    std::string out;
    ErrorCode ec;
    asio::read(socket_, asio::dynamic_buffer(out), ec);
    return out;
  }
  // True when the peer ended the connection without sending a byte.
  bool EndedWithoutReply() {
    char byte = 0;
    ErrorCode ec;
    const std::size_t n = socket_.read_some(asio::buffer(&byte, 1), ec);
    return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
  }
  // True when nothing is waiting and the connection has not ended.
  bool StillOpen() {
    socket_.non_blocking(true);
    char byte = 0;
    ErrorCode ec;
    socket_.read_some(asio::buffer(&byte, 1), ec);
    socket_.non_blocking(false);
    return ec == asio::error::would_block;
  }
  void ShutdownSend() {
    ErrorCode ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  }

  // Greeting with "no authentication", then a CONNECT request for host:port; the
  // method choice is consumed, the reply is left to read.
  void Connect(const std::string& host, uint16_t port) {
    Send(std::string("\x05\x01\x00", 3));
    Read(2);
    const auto address = socks5::MakeAddress(host, port);
    Send(socks5::EncodeConnectRequest(*address));
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_{io_};
  ErrorCode connectError_;
};

// The ten reply bytes of the shared listener for code.
inline std::string ReplyBytes(uint8_t code) { return std::string{5, static_cast<char>(code), 0, 1, 0, 0, 0, 0, 0, 0}; }

}  // namespace corvane::permanent::testing
