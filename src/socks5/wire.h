#pragma once
// SOCKS version 5 on the wire (RFC 1928, with RFC 1929 username/password): the constants
// and the address encoding that a client and a server both speak. No I/O here.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace corvane::socks5 {

inline constexpr uint8_t kVersion = 0x05;
// Version byte of the username/password sub-negotiation (RFC 1929).
inline constexpr uint8_t kUserPassVersion = 0x01;
inline constexpr uint8_t kUserPassSuccess = 0x00;

enum class Method : uint8_t { kNoAuth = 0x00, kGssapi = 0x01, kUsernamePassword = 0x02, kNoAcceptable = 0xFF };

enum class Command : uint8_t { kConnect = 0x01, kBind = 0x02, kUdpAssociate = 0x03 };

enum class AddressType : uint8_t { kIPv4 = 0x01, kDomain = 0x03, kIPv6 = 0x04 };

enum class ReplyCode : uint8_t {
  kSucceeded = 0x00,
  kGeneralFailure = 0x01,
  kNotAllowed = 0x02,
  kNetworkUnreachable = 0x03,
  kHostUnreachable = 0x04,
  kConnectionRefused = 0x05,
  kTtlExpired = 0x06,
  kCommandNotSupported = 0x07,
  kAddressTypeNotSupported = 0x08,
};

// "connection refused", "general SOCKS server failure", ...; "unknown reply code N" for
// codes outside RFC 1928.
std::string ReplyText(uint8_t code);

// The longest domain name and the longest user name or password: one length byte each.
inline constexpr std::size_t kMaxFieldLength = 255;

// A destination or bound address: a domain name, or an IP address in its text form.
struct Address {
  AddressType type = AddressType::kDomain;
  std::string host;
  uint16_t port = 0;
};

// An IPv4 or IPv6 literal (no zone) becomes an address; any other host is a domain name
// for the proxy to resolve. Fails for an empty or over-long name.
Result<Address> MakeAddress(std::string_view host, uint16_t port);

// ATYP, address and port, as in requests and replies.
void AppendAddress(std::string& out, const Address& address);

// Reading a message whose length shows only as its bytes arrive. `size` is the whole
// message's length as far as the bytes seen tell; the message is complete when
// `complete` is set, and otherwise the reader needs `size` bytes in all before asking
// again.
template <class T>
struct Partial {
  bool complete = false;
  std::size_t size = 0;
  T value{};
};

// Parses ATYP, address and port from the start of bytes.
Result<Partial<Address>> ParseAddress(std::string_view bytes);

}  // namespace corvane::socks5
