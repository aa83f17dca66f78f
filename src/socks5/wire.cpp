/*
 * Converts SOCKS5 addresses between the Address struct and their wire form, and names reply codes.
 * AppendAddress and ParseAddress mirror each other: a type byte, the address field, then a
 * big-endian port. ParseAddress reports a growing required size, so it can be called again on a
 * buffer that is still being read.
 */
#include "socks5/wire.h"

#include <boost/asio/ip/address.hpp>

#include <cstring>

#include "core/asio.h"
#include "core/ip_address.h"

namespace corvane::socks5 {

namespace {

void appendPort(std::string& out, uint16_t port) {
  // Network byte order: port 1080 (0x0438) is written as 0x04 and then 0x38.
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xFF));
}

uint16_t readPort(std::string_view two) {
  return static_cast<uint16_t>((static_cast<uint8_t>(two[0]) << 8) | static_cast<uint8_t>(two[1]));
}

}  // namespace

std::string ReplyText(uint8_t code) {
  switch (static_cast<ReplyCode>(code)) {
    case ReplyCode::kSucceeded:
      return "succeeded";
    case ReplyCode::kGeneralFailure:
      return "general SOCKS server failure";
    case ReplyCode::kNotAllowed:
      return "connection not allowed by ruleset";
    case ReplyCode::kNetworkUnreachable:
      return "network unreachable";
    case ReplyCode::kHostUnreachable:
      return "host unreachable";
    case ReplyCode::kConnectionRefused:
      return "connection refused";
    case ReplyCode::kTtlExpired:
      return "TTL expired";
    case ReplyCode::kCommandNotSupported:
      return "command not supported";
    case ReplyCode::kAddressTypeNotSupported:
      return "address type not supported";
  }
  // A code outside the enum matches no case and falls through to here.
  return fmt::format("unknown reply code {}", code);
}

Result<Address> MakeAddress(std::string_view host, uint16_t port) {
  // A zone ("fe80::1%eth0") means nothing to the proxy: such a text stays a name.
  if (const auto ip = ParseIP(host)) {
    return Address{ip->is_v4() ? AddressType::kIPv4 : AddressType::kIPv6, ip->to_string(), port};
  }
  if (host.empty()) return Error::New("empty host name");
  // A name must fit the single length byte that AppendAddress writes before it.
  if (host.size() > kMaxFieldLength) return Error::New("FQDN too long");
  return Address{AddressType::kDomain, std::string(host), port};
}

void AppendAddress(std::string& out, const Address& address) {
  out.push_back(static_cast<char>(address.type));
  switch (address.type) {
    case AddressType::kIPv4: {
      // The host must be valid text for its type, since these asio conversions throw on bad text.
      const auto bytes = asio::ip::make_address_v4(address.host).to_bytes();
      out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      break;
    }
    case AddressType::kIPv6: {
      const auto bytes = asio::ip::make_address_v6(address.host).to_bytes();
      out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      break;
    }
    case AddressType::kDomain:
      // The length byte keeps only the low 8 bits of the size, so the host must already be at most
      // kMaxFieldLength bytes, as MakeAddress checks.
      out.push_back(static_cast<char>(address.host.size()));
      out.append(address.host);
      break;
  }
  appendPort(out, address.port);
}

Result<Partial<Address>> ParseAddress(std::string_view bytes) {
  Partial<Address> out;
  out.size = 1;
  // One byte shows the type; a domain then needs a second byte for its length.
  if (bytes.empty()) return out;
  const uint8_t type = static_cast<uint8_t>(bytes[0]);
  std::size_t addressSize = 0;
  switch (static_cast<AddressType>(type)) {
    case AddressType::kIPv4:
      addressSize = 4;
      break;
    case AddressType::kIPv6:
      addressSize = 16;
      break;
    case AddressType::kDomain:
      out.size = 2;
      if (bytes.size() < 2) return out;
      // The domain field includes its length byte: an 11-byte name gives addressSize 12 and a
      // total size of 1 + 12 + 2 = 15.
      addressSize = 1 + static_cast<uint8_t>(bytes[1]);
      break;
    default:
      // An unknown type fails as soon as its first byte is in.
      return Errorf("unknown address type {}", type);
  }
  // IPv4 needs 7 bytes in all and IPv6 needs 19.
  out.size = 1 + addressSize + 2;
  if (bytes.size() < out.size) return out;

  out.value.type = static_cast<AddressType>(type);
  const std::string_view field = bytes.substr(1, addressSize);
  if (out.value.type == AddressType::kIPv4) {
    asio::ip::address_v4::bytes_type raw;
    std::memcpy(raw.data(), field.data(), raw.size());
    out.value.host = asio::ip::address_v4(raw).to_string();
  } else if (out.value.type == AddressType::kIPv6) {
    asio::ip::address_v6::bytes_type raw;
    std::memcpy(raw.data(), field.data(), raw.size());
    out.value.host = asio::ip::address_v6(raw).to_string();
  } else {
    // Skips the length byte, which is already counted in addressSize.
    out.value.host = std::string(field.substr(1));
  }
  out.value.port = readPort(bytes.substr(1 + addressSize, 2));
  out.complete = true;
  return out;
}

}  // namespace corvane::socks5
