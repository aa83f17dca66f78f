// SOCKS5 CONNECT through a proxy, driving the byte codec of socks5/.

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <charconv>

#include "core/format.h"
#include "core/socket_stream.h"
#include "logger/logger.h"
#include "netproxy/connect.h"
#include "netproxy/dial.h"
#include "netproxy/socks5_handshake.h"
#include "socks5/client_codec.h"

namespace corvane::netproxy {

namespace {

Result<socks5::Address> targetOf(const std::string& targetAddress) {
  std::string host;
  std::string port;
  if (!SplitHostPort(targetAddress, host, port)) return Error::New("missing port in address");
  unsigned number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (ec != std::errc() || end != port.data() + port.size()) return Errorf("invalid port {}", Quote(port));
  if (number < 1 || number > 0xFFFF) return Errorf("port number out of range {}", port);
  return socks5::MakeAddress(host, static_cast<uint16_t>(number));
}

Awaitable<Error> send(Stream& stream, const std::string& bytes) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), kUseAwaitableTuple);
  if (ec) co_return Error::FromCode(ec, "write to proxy");
  co_return Error();
}

// Reads until buffer holds size bytes, never more: what follows belongs to the target.
Awaitable<Error> fill(Stream& stream, std::string& buffer, std::size_t size) {
  const std::size_t have = buffer.size();
  if (have >= size) co_return Error();
  buffer.resize(size);
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(buffer.data() + have, size - have), kUseAwaitableTuple);
  if (ec == asio::error::eof) co_return Error::WithCause("unexpected EOF", Error::FromCode(ec));
  if (ec) co_return Error::FromCode(ec, "read from proxy");
  co_return Error();
}

Awaitable<Error> negotiate(Stream& stream, const std::optional<socks5::Credentials>& credentials,
                           const socks5::Address& target) {
  const std::string greeting = socks5::EncodeGreeting(credentials.has_value());
  if (auto err = co_await send(stream, greeting)) co_return err;
  std::string choice;
  if (auto err = co_await fill(stream, choice, socks5::kMethodChoiceSize)) co_return err;
  auto method = socks5::ParseMethodChoice(choice, credentials.has_value());
  if (!method) co_return method.error();

  if (*method == socks5::Method::kUsernamePassword) {
    const std::string request = socks5::EncodeAuthRequest(*credentials);
    if (auto err = co_await send(stream, request)) co_return err;
    std::string reply;
    if (auto err = co_await fill(stream, reply, socks5::kAuthReplySize)) co_return err;
    if (auto err = socks5::ParseAuthReply(reply)) co_return err;
  }

  const std::string request = socks5::EncodeConnectRequest(target);
  if (auto err = co_await send(stream, request)) co_return err;
  std::string reply;
  for (;;) {
    auto parsed = socks5::ParseConnectReply(reply);
    if (!parsed) co_return parsed.error();
    if (parsed->complete) co_return Error();
    if (auto err = co_await fill(stream, reply, parsed->size)) co_return err;
  }
}

Awaitable<Result<Stream>> connectThrough(const ProxyEndpoint& proxy,
                                         const std::optional<socks5::Credentials>& credentials,
                                         const std::string& targetAddress, const SocketTuner& tune,
                                         std::chrono::nanoseconds limit) {
  auto target = targetOf(targetAddress);
  if (!target) co_return target.error();
  auto socket = co_await ConnectTCP(proxy.address, limit);
  if (!socket) co_return Wrapf(socket.error(), "connect to proxy");
  if (tune) tune(*socket);
  auto handshake = HandshakeSOCKS5(MakeTcpStream(std::move(*socket)), credentials, std::move(*target), limit);
  co_return co_await std::move(handshake);
}

}  // namespace

Awaitable<Result<Stream>> HandshakeSOCKS5(Stream stream, std::optional<socks5::Credentials> credentials,
                                          socks5::Address target, std::chrono::nanoseconds limit) {
  // A proxy that accepts and then stays silent must not hold the dial forever.
  stream.SetDeadline(stream.After(limit));
  if (auto err = co_await negotiate(stream, credentials, target)) {
    stream.Close();
    co_return err;
  }
  stream.SetDeadline({});
  co_return std::move(stream);
}

Awaitable<Result<Stream>> DialThroughSOCKS5(ProxyEndpoint proxy, std::string targetAddress, SocketTuner tune,
                                            std::chrono::nanoseconds limit) {
  std::optional<socks5::Credentials> credentials;
  if (proxy.credentials) {
    credentials = socks5::Credentials{proxy.credentials->username, proxy.credentials->password};
    if (auto err = socks5::ValidateCredentials(*credentials)) co_return Wrapf(err, "failed to create SOCKS5 dialer");
  }
  logger::LogDebugf("[Proxy] SOCKS5 dialing {} via {}", targetAddress, proxy.address);
  auto stream = co_await connectThrough(proxy, credentials, targetAddress, tune, limit);
  if (!stream) co_return Wrapf(stream.error(), "SOCKS5 dial to {} via {} failed", targetAddress, proxy.address);
  logger::LogInfof("[Proxy] SOCKS5 tunnel established to {} via {}", targetAddress, proxy.address);
  co_return std::move(*stream);
}

}  // namespace corvane::netproxy
