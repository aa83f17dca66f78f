#pragma once
// The server side of SOCKS5 as bytes in and bytes out, with no I/O: the caller reads
// what each Parse* asks for and writes what Encode* returns.
//
// One connection goes: greeting -> method choice -> request -> reply. Only "no
// authentication" is offered; after a successful CONNECT reply the connection carries
// the target's bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "socks5/wire.h"

namespace corvane::socks5 {

// The methods a client offers. A version other than 5 is an error: the connection ends
// without a reply.
struct Greeting {
  std::vector<uint8_t> methods;
};
Result<Partial<Greeting>> ParseGreeting(std::string_view bytes);

// "No authentication" when the greeting offers it, otherwise kNoAcceptable (after which
// the connection ends).
Method ChooseMethod(const Greeting& greeting);
std::string EncodeMethodChoice(Method method);

// A request as the client sent it; `command` is kept raw, since an unknown command is
// answered rather than rejected as malformed.
struct Request {
  uint8_t command = 0;
  Address destination;
};

// Reading a request. Incomplete until `size` bytes are in (see Partial). A request that
// cannot be served is either answered with `refusal` and ended (an unknown address
// type), or ended without a reply (`error`: another version).
struct RequestParse {
  Partial<Request> request;
  std::optional<ReplyCode> refusal;
  Error error;
};
RequestParse ParseRequest(std::string_view bytes);

// A reply with its bound address; a refusal carries the zero IPv4 address and port.
std::string EncodeReply(ReplyCode code, const Address& bound = Address{AddressType::kIPv4, "0.0.0.0", 0});

// The reply for a failed outbound dial, by the failure's text: "refused" -> connection
// refused, "network is unreachable" -> network unreachable, anything else -> host
// unreachable. Case is ignored: system texts differ in capitals between platforms.
ReplyCode ReplyForDialError(std::string_view errorText);

}  // namespace corvane::socks5
