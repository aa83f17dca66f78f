#pragma once
// The client side of a SOCKS5 CONNECT as bytes in and bytes out, with no I/O: the
// caller writes what Encode* returns and reads what each Parse* asks for.
//
// One connection goes: greeting -> method choice -> (username/password request ->
// its reply, when the proxy chose that method) -> CONNECT request -> reply. After a
// successful reply the connection carries the target's bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "socks5/wire.h"

namespace corvane::socks5 {

// Username and password for RFC 1929. The password may be empty.
struct Credentials {
  std::string username;
  std::string password;
};

// Fails with "invalid username/password" for what RFC 1929 cannot carry: an empty or
// over-long user name, or an over-long password.
Error ValidateCredentials(const Credentials& credentials);

// The greeting: "no authentication", plus "username/password" when offered.
std::string EncodeGreeting(bool offerUsernamePassword);

// The server's method choice (exactly kMethodChoiceSize bytes). A method the greeting
// did not offer is refused.
inline constexpr std::size_t kMethodChoiceSize = 2;
Result<Method> ParseMethodChoice(std::string_view reply, bool offeredUsernamePassword);

// The username/password request; the credentials must pass ValidateCredentials.
std::string EncodeAuthRequest(const Credentials& credentials);

// The sub-negotiation's reply (exactly kAuthReplySize bytes): empty on success.
inline constexpr std::size_t kAuthReplySize = 2;
Error ParseAuthReply(std::string_view reply);

// The CONNECT request for a destination.
std::string EncodeConnectRequest(const Address& destination);

// The reply to CONNECT. Incomplete until the whole bound address is in (see Partial);
// the reader must then read exactly `size` bytes in all, since the target's bytes
// follow at once. A failure code, another version or an unknown address type is an
// error as soon as the bytes that show it are in.
Result<Partial<Address>> ParseConnectReply(std::string_view bytes);

}  // namespace corvane::socks5
