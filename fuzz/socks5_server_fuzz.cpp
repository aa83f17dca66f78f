// Fuzz target: arbitrary client bytes into the server side of the SOCKS5 codec, read
// the way a server reads them (only as many bytes as each step asks for). Besides
// crashes, checks what the codec promises:
// - a message is complete only once the bytes it asked for are in, and asks for more
//   than it has otherwise;
// - a parsed request re-encodes to exactly the bytes it was read from (domain names
//   and IPv4 addresses; IPv6 texts are canonical, so only their length is checked);
// - a reply encodes to 4 + address + 2 bytes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "socks5/server_codec.h"

namespace {

using namespace corvane::socks5;

void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "invariant violated: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Greeting: feed growing prefixes as a reader would.
  std::size_t at = 0;
  for (std::size_t have = 0;;) {
    auto greeting = ParseGreeting(input.substr(0, have));
    if (!greeting.ok()) return 0;
    if (greeting->complete) {
      check(greeting->size == have, "greeting complete at another length than asked");
      (void)ChooseMethod(greeting->value);
      at = have;
      break;
    }
    check(greeting->size > have, "incomplete greeting asks for no more bytes");
    if (greeting->size > input.size()) return 0;
    have = greeting->size;
  }
  const std::string_view rest = input.substr(at);
  for (std::size_t have = 0;;) {
    const RequestParse request = ParseRequest(rest.substr(0, have));
    if (request.error) return 0;
    if (request.request.complete) {
      check(request.request.size == have, "request complete at another length than asked");
      std::string encoded(rest.substr(0, 3));
      AppendAddress(encoded, request.request.value.destination);
      if (request.request.value.destination.type == AddressType::kIPv6) {
        check(encoded.size() == have, "IPv6 request re-encodes to another length");
      } else {
        check(encoded == rest.substr(0, have), "request re-encodes to other bytes");
      }
      if (request.request.value.destination.type != AddressType::kDomain) {
        const std::string reply = EncodeReply(ReplyCode::kSucceeded, request.request.value.destination);
        check(reply.size() == have, "reply of another size than the request's address");
      }
      break;
    }
    check(request.request.size > have, "incomplete request asks for no more bytes");
    if (request.request.size > rest.size()) return 0;
    have = request.request.size;
  }
  (void)ReplyForDialError(rest);
  return 0;
}
