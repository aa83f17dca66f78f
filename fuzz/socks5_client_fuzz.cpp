// Fuzz target: what a SOCKS5 proxy answers our client, and the destinations the client
// encodes. The first byte picks the message and whether username/password was offered.
// Checks:
// - a connect reply read as its bytes arrive: an error or a complete reply, once seen,
//   stays the same with more bytes; an incomplete one asks for more than it has; a
//   complete one claims no bytes it was not given, and its address encodes back to the
//   reply's bytes;
// - the method choice and authentication reply accept only their exact sizes and what
//   was offered;
// - a destination encoded in a request reads back as the same destination.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "socks5/client_codec.h"

namespace {

using namespace corvane;
using namespace corvane::socks5;
using fuzz::Check;

constexpr std::size_t kReplyHeaderSize = 3;  // VER REP RSV

bool sameAddress(const Address& a, const Address& b) {
  return a.type == b.type && a.host == b.host && a.port == b.port;
}

// The longest reply: header, address type, a 255-byte domain name with its length, port.
constexpr std::size_t kMaxReplySize = kReplyHeaderSize + 1 + 1 + kMaxFieldLength + 2;

void checkConnectReply(std::string_view bytes) {
  // Every prefix, as the bytes may arrive: once an error shows it stays, an incomplete
  // reply asks for more than it was given, and a complete one stays complete and equal.
  std::optional<Partial<Address>> complete;
  bool failed = false;
  for (std::size_t have = 0; have <= std::min(bytes.size(), kMaxReplySize + 1); ++have) {
    const auto step = ParseConnectReply(bytes.substr(0, have));
    if (!step.ok()) {
      Check(!complete, "a complete reply turned into an error with more bytes");
      failed = true;
      continue;
    }
    Check(!failed, "an error went away with more bytes");
    if (!step->complete) {
      Check(!complete, "a complete reply turned incomplete with more bytes");
      Check(step->size > have, "an incomplete reply asks for no more bytes");
      continue;
    }
    Check(step->size <= have && step->size <= kMaxReplySize, "a complete reply longer than its bytes or the limit");
    if (complete) {
      Check(complete->size == step->size && sameAddress(complete->value, step->value),
            "more bytes changed a complete reply");
      continue;
    }
    complete = *step;
    Check(static_cast<uint8_t>(bytes[0]) == kVersion && static_cast<uint8_t>(bytes[1]) == 0,
          "a reply accepted without version 5 and success");
    std::string encoded;
    AppendAddress(encoded, step->value);
    Check(bytes.substr(kReplyHeaderSize, step->size - kReplyHeaderSize) == encoded,
          "the bound address does not encode back to its bytes");
  }
}

void checkShortReplies(std::string_view bytes, bool offered) {
  auto method = ParseMethodChoice(bytes, offered);
  if (method.ok()) {
    Check(bytes.size() == kMethodChoiceSize && static_cast<uint8_t>(bytes[0]) == kVersion,
          "a method choice accepted with the wrong size or version");
    Check(*method == Method::kNoAuth || (offered && *method == Method::kUsernamePassword),
          "a method accepted that was not offered");
  }
  if (!ParseAuthReply(bytes)) {
    Check(bytes.size() == kAuthReplySize && static_cast<uint8_t>(bytes[0]) == kUserPassVersion &&
              static_cast<uint8_t>(bytes[1]) == kUserPassSuccess,
          "an authentication reply accepted that is not a success");
  }
}

void checkDestination(std::string_view host, uint16_t port) {
  auto address = MakeAddress(host, port);
  if (!address.ok()) return;
  const std::string request = EncodeConnectRequest(*address);
  auto read = ParseAddress(std::string_view(request).substr(kReplyHeaderSize));
  Check(read.ok() && read->complete && read->size == request.size() - kReplyHeaderSize,
        "an encoded destination does not read back whole");
  Check(read->value.type == address->type && read->value.port == port, "a destination's type or port changed");
  if (address->type == AddressType::kDomain) Check(read->value.host == host, "a domain name changed");
  // IP literals come back in their canonical form, which must then be stable.
  std::string again;
  AppendAddress(again, read->value);
  auto reread = ParseAddress(again);
  Check(reread.ok() && reread->complete && sameAddress(reread->value, read->value),
        "a canonical address does not round-trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (selector % 3) {
    case 0:
      checkConnectReply(bytes);
      break;
    case 1:
      checkShortReplies(bytes, selector & 0x80);
      break;
    default:
      if (bytes.size() >= 2) {
        const auto port = static_cast<uint16_t>(static_cast<uint8_t>(bytes[0]) << 8 | static_cast<uint8_t>(bytes[1]));
        checkDestination(bytes.substr(2), port);
      }
      break;
  }
  return 0;
}
