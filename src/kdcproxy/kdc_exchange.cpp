/*
 * Sends one Kerberos message to a KDC over TCP and reads its reply. ForwardToKdc connects within
 * kKdcConnectLimit, puts a kKdcExchangeLimit deadline on the stream and runs exchange. exchange
 * frames the message with a four-byte big-endian length and reads a reply framed the same way.
 * Both stages end early when the cancel scope fires.
 */
#include "kdcproxy/kdc_exchange.h"

#include <boost/endian/conversion.hpp>

#include <array>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/format.h"
#include "core/socket_stream.h"
#include "core/time_limit.h"

namespace corvane::kdcproxy {

namespace {

Awaitable<Result<asio::ip::tcp::socket>> connectSocket(std::string host, uint16_t port) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto connecting = ResolveAndConnect(socket, std::move(host), std::to_string(port));
  if (ErrorCode ec = co_await std::move(connecting)) co_return Error::FromCode(ec);
  co_return std::move(socket);
}

// The length-prefixed message out and the length-prefixed reply back.
Awaitable<Result<std::string>> exchange(Stream& kdc, std::string message) {
  std::array<uint8_t, 4> prefix{};
  // A 300-byte message gets the prefix 00 00 01 2C.
  boost::endian::store_big_u32(prefix.data(), static_cast<uint32_t>(message.size()));
  auto [writeLengthErr, n1] = co_await asio::async_write(kdc, asio::buffer(prefix), kUseAwaitableTuple);
  if (writeLengthErr) co_return Error::Wrap("write length", Error::FromCode(writeLengthErr));
  auto [writeErr, n2] = co_await asio::async_write(kdc, asio::buffer(message), kUseAwaitableTuple);
  if (writeErr) co_return Error::Wrap("write message", Error::FromCode(writeErr));

  std::array<uint8_t, 4> replyPrefix{};
  auto [lengthErr, n3] = co_await asio::async_read(kdc, asio::buffer(replyPrefix), kUseAwaitableTuple);
  if (lengthErr) co_return Error::Wrap("read response length", Error::FromCode(lengthErr));
  const uint32_t length = boost::endian::load_big_u32(replyPrefix.data());
  // Checked before the string is allocated, so a large declared length never allocates its buffer.
  if (length > kMaxKdcReply) co_return Errorf("response too large: {} bytes", length);
  std::string reply(length, '\0');
  auto [readErr, n4] = co_await asio::async_read(kdc, asio::buffer(reply), kUseAwaitableTuple);
  if (readErr) co_return Error::Wrap("read response", Error::FromCode(readErr));
  co_return reply;
}

}  // namespace

Awaitable<Result<std::string>> ForwardToKdc(CancelScopePtr cancel, std::string host, uint16_t port, std::string message,
                                            TimeSourcePtr time) {
  const std::string address = JoinHostPort(host, port);
  auto connecting = WithinLimit(kKdcConnectLimit, connectSocket(host, port), time);
  // Connect failure, timeout and cancellation all arrive as one Result, which is then wrapped with
  // the address.
  auto dialing = UnlessCancelled(cancel, std::move(connecting), ErrContextCanceled());
  auto socket = co_await std::move(dialing);
  if (!socket.ok()) co_return Wrapf(socket.error(), "dial KDC {}", address);

  Stream kdc = MakeTcpStream(std::move(*socket), time);
  kdc.SetDeadline(kdc.After(kKdcExchangeLimit));
  // A cancelled request ends the exchange at once (its pending I/O is cancelled).
  auto exchanging = UnlessCancelled(cancel, exchange(kdc, std::move(message)), ErrContextCanceled());
  auto reply = co_await std::move(exchanging);
  // The stream is closed whether the exchange succeeded or not, and the reply or error is returned
  // afterwards.
  kdc.Close();
  co_return reply;
}

}  // namespace corvane::kdcproxy
