/*
 * Parses the client's greeting and request from a buffer that grows as bytes arrive, chooses the
 * authentication method, and builds the method-choice and reply messages. Each parser returns the
 * total size it needs, so a caller can read exactly that much and call again.
 */
#include "socks5/server_codec.h"

#include <algorithm>
#include <cctype>

namespace corvane::socks5 {

namespace {

bool containsIgnoringCase(std::string_view text, std::string_view needle) {
  const auto it = std::search(text.begin(), text.end(), needle.begin(), needle.end(), [](char a, char b) {
    // Bytes go through unsigned char first, since tolower on a negative char is undefined.
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it != text.end();
}

}  // namespace

Result<Partial<Greeting>> ParseGreeting(std::string_view bytes) {
  Partial<Greeting> out;
  // Two bytes are needed before the method count is known; for example, 05 02 00 02 yields size 4
  // and two methods.
  out.size = 2;
  if (bytes.empty()) return out;
  if (static_cast<uint8_t>(bytes[0]) != kVersion) {
    return Errorf("unsupported SOCKS version: {}", static_cast<uint8_t>(bytes[0]));
  }
  if (bytes.size() < 2) return out;
  out.size = 2 + static_cast<uint8_t>(bytes[1]);
  if (bytes.size() < out.size) return out;
  for (char method : bytes.substr(2, out.size - 2)) out.value.methods.push_back(static_cast<uint8_t>(method));
  out.complete = true;
  return out;
}

Method ChooseMethod(const Greeting& greeting) {
  const bool offered = std::find(greeting.methods.begin(), greeting.methods.end(),
                                 static_cast<uint8_t>(Method::kNoAuth)) != greeting.methods.end();
  return offered ? Method::kNoAuth : Method::kNoAcceptable;
}

std::string EncodeMethodChoice(Method method) {
  return std::string{static_cast<char>(kVersion), static_cast<char>(method)};
}

RequestParse ParseRequest(std::string_view bytes) {
  // VER CMD RSV, then the address.
  constexpr std::size_t kFixed = 3;
  RequestParse out;
  // Three fixed bytes plus the ATYP byte; for an IPv4 address, ParseAddress then raises this to 3
  // + 7 = 10.
  out.request.size = kFixed + 1;
  if (bytes.empty()) return out;
  if (static_cast<uint8_t>(bytes[0]) != kVersion) {
    out.error = Errorf("unsupported command version: {}", static_cast<uint8_t>(bytes[0]));
    return out;
  }
  if (bytes.size() < kFixed) return out;
  out.request.value.command = static_cast<uint8_t>(bytes[1]);
  auto address = ParseAddress(bytes.substr(kFixed));
  if (!address.ok()) {
    // Only an address error carries a refusal; the version error above ends without a reply.
    out.refusal = ReplyCode::kAddressTypeNotSupported;
    out.error = address.error();
    return out;
  }
  out.request.size = kFixed + address->size;
  if (!address->complete) return out;
  out.request.value.destination = std::move(address->value);
  out.request.complete = true;
  return out;
}

std::string EncodeReply(ReplyCode code, const Address& bound) {
  std::string out{static_cast<char>(kVersion), static_cast<char>(code), 0};
  AppendAddress(out, bound);
  return out;
}

ReplyCode ReplyForDialError(std::string_view errorText) {
  // Checked in this order, so a text that contains both phrases maps to connection refused.
  if (containsIgnoringCase(errorText, "refused")) return ReplyCode::kConnectionRefused;
  if (containsIgnoringCase(errorText, "network is unreachable")) return ReplyCode::kNetworkUnreachable;
  return ReplyCode::kHostUnreachable;
}

}  // namespace corvane::socks5
