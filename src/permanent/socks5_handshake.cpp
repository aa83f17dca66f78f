/*
 * Reads the SOCKS5 greeting and request in exact-length pieces and appends them to one buffer,
 * which the codec then parses as a whole. Replies are encoded by the codec. Protocol order
 * requires handleAuth before handleRequest, and sendReply sends the reply to the request. A
 * refusal writes its reply first and then returns the original error; if that reply write fails,
 * the failure is ignored.
 */
#include "permanent/socks5_handshake.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "socks5/server_codec.h"

namespace corvane::permanent {

namespace {

namespace ip = boost::asio::ip;
using socks5::ReplyCode;

// Appends exactly n bytes read from client to bytes, or the read's error.
Awaitable<ErrorCode> readInto(ip::tcp::socket& client, std::string& bytes, std::size_t n) {
  // Growing the buffer by n and reading into the new tail keeps earlier bytes in place, so the
  // codec sees the whole message so far. async_read completes only after all n bytes arrive or
  // with an error, so the count is not needed.
  const std::size_t start = bytes.size();
  bytes.resize(start + n);
  auto [ec, got] = co_await asio::async_read(client, asio::buffer(bytes.data() + start, n), kUseAwaitableTuple);
  co_return ec;
}

// The string is taken by value so that it lives in the coroutine frame for the whole asynchronous
// write.
Awaitable<ErrorCode> writeAll(ip::tcp::socket& client, std::string bytes) {
  auto [ec, n] = co_await asio::async_write(client, asio::buffer(bytes), kUseAwaitableTuple);
  co_return ec;
}

// A refusal answered, then the error that ends the connection.
Awaitable<Result<ConnectRequest>> refuse(ip::tcp::socket& client, ReplyCode code, Error why) {
  co_await sendReply(client, code);
  co_return why;
}

Error versionError(std::string_view bytes) {
  // Requires bytes to be non-empty, because only the first byte is reported.
  return Errorf("unsupported SOCKS version: {}", static_cast<uint8_t>(bytes[0]));
}

// The text of a requested address: an IPv4-mapped IPv6 address in dotted form.
std::string hostText(const socks5::Address& address) {
  if (address.type != socks5::AddressType::kIPv6) return address.host;
  const ip::address_v6 v6 = ip::make_address_v6(address.host);
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6).to_string();
  return address.host;
}

}  // namespace

Awaitable<Result<socks5::Method>> handleAuth(ip::tcp::socket& client) {
  std::string bytes;
  if (const ErrorCode ec = co_await readInto(client, bytes, 2)) {
    co_return Error::FromCode(ec, "failed to read auth header");
  }
  // The first two bytes are enough for the codec to give the full greeting length as size. For
  // example, 05 02 gives size 4, so two more bytes (the method list) are read next.
  auto header = socks5::ParseGreeting(bytes);
  if (!header.ok()) co_return header.error();
  if (header->size == 2) co_return Error::New("no auth methods provided");
  if (const ErrorCode ec = co_await readInto(client, bytes, header->size - 2)) {
    co_return Error::FromCode(ec, "failed to read auth methods");
  }
  // The completed greeting is parsed again from the whole buffer to get the offered methods.
  auto greeting = socks5::ParseGreeting(bytes);
  const socks5::Method method = socks5::ChooseMethod(greeting->value);
  std::string choice = socks5::EncodeMethodChoice(method);
  // The choice is written even when no method is acceptable, so the client receives 05 FF before
  // the error. An unacceptable method is reported ahead of a failed write.
  const ErrorCode written = co_await writeAll(client, std::move(choice));
  if (method != socks5::Method::kNoAuth) co_return Error::New("no acceptable auth method");
  if (written) co_return Error::FromCode(written, "failed to send auth method");
  co_return method;
}

Awaitable<Result<ConnectRequest>> handleRequest(ip::tcp::socket& client) {
  // VER CMD RSV ATYP first: the command is answered before any address is read.
  std::string bytes;
  if (const ErrorCode ec = co_await readInto(client, bytes, 4)) {
    co_return Error::FromCode(ec, "failed to read request header");
  }
  // A wrong version ends the connection without any reply.
  if (static_cast<uint8_t>(bytes[0]) != socks5::kVersion) co_return versionError(bytes);
  const uint8_t command = static_cast<uint8_t>(bytes[1]);
  if (command != static_cast<uint8_t>(socks5::Command::kConnect)) {
    Error why = Errorf("unsupported command: {}", command);
    co_return co_await refuse(client, ReplyCode::kCommandNotSupported, std::move(why));
  }
  const uint8_t type = static_cast<uint8_t>(bytes[3]);
  switch (static_cast<socks5::AddressType>(type)) {
    case socks5::AddressType::kIPv4:
      if (const ErrorCode ec = co_await readInto(client, bytes, 4)) {
        co_return Error::FromCode(ec, "failed to read IPv4 address");
      }
      break;
    case socks5::AddressType::kIPv6:
      if (const ErrorCode ec = co_await readInto(client, bytes, 16)) {
        co_return Error::FromCode(ec, "failed to read IPv6 address");
      }
      break;
    case socks5::AddressType::kDomain: {
      if (const ErrorCode ec = co_await readInto(client, bytes, 1)) {
        co_return Error::FromCode(ec, "failed to read domain length");
      }
      // The length is the byte just appended. A length byte can be 0 to 255, so only 0, 254 and
      // 255 are refused here.
      const std::size_t length = static_cast<uint8_t>(bytes.back());
      if (length == 0 || length > kMaxDomainLength) {
        Error why = length == 0 ? Error::New("invalid zero-length domain name")
                                : Errorf("domain name too long: {} bytes", length);
        co_return co_await refuse(client, ReplyCode::kGeneralFailure, std::move(why));
      }
      if (const ErrorCode ec = co_await readInto(client, bytes, length)) {
        co_return Error::FromCode(ec, "failed to read domain");
      }
      break;
    }
    default: {
      Error why = Errorf("unsupported address type: {}", type);
      co_return co_await refuse(client, ReplyCode::kAddressTypeNotSupported, std::move(why));
    }
  }
  if (const ErrorCode ec = co_await readInto(client, bytes, 2)) co_return Error::FromCode(ec, "failed to read port");
  // The codec parses the full request buffer (header, address and port). A result that is not
  // complete without an error still fails.
  const socks5::RequestParse parsed = socks5::ParseRequest(bytes);
  if (parsed.error || !parsed.request.complete)
    co_return parsed.error ? parsed.error : Error::New("incomplete request");
  const socks5::Address& destination = parsed.request.value.destination;
  // Port 0 is refused with a general-failure reply instead of being passed on to a backend.
  if (destination.port == 0) {
    Error why = Errorf("invalid port number: {}", destination.port);
    co_return co_await refuse(client, ReplyCode::kGeneralFailure, std::move(why));
  }
  co_return ConnectRequest{hostText(destination), destination.port};
}

Awaitable<ErrorCode> sendReply(ip::tcp::socket& client, ReplyCode code) {
  std::string reply = socks5::EncodeReply(code);
  co_return co_await writeAll(client, std::move(reply));
}

}  // namespace corvane::permanent
