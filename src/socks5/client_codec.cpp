/*
 * Builds the bytes a SOCKS5 client sends and checks the server's answers, in protocol order:
 * greeting and method choice, then the username/password request and reply, then the CONNECT
 * request and reply. Each parser takes exactly the bytes of one message, except ParseConnectReply.
 * That one works on a prefix of the stream and reports how many bytes it needs.
 */
#include "socks5/client_codec.h"

namespace corvane::socks5 {

namespace {

// VER REP RSV before the bound address.
constexpr std::size_t kReplyHeaderSize = 3;

Error checkVersion(uint8_t got) {
  if (got != kVersion) return Errorf("unexpected protocol version {}", got);
  return {};
}

}  // namespace

Error ValidateCredentials(const Credentials& credentials) {
  if (credentials.username.empty() || credentials.username.size() > kMaxFieldLength ||
      credentials.password.size() > kMaxFieldLength) {
    return Error::New("invalid username/password");
  }
  return {};
}

std::string EncodeGreeting(bool offerUsernamePassword) {
  std::string out;
  out.push_back(static_cast<char>(kVersion));
  // The method count follows the version: the greeting is 3 bytes offering no authentication, or 4
  // bytes when username/password is offered as well.
  out.push_back(static_cast<char>(offerUsernamePassword ? 2 : 1));
  out.push_back(static_cast<char>(Method::kNoAuth));
  if (offerUsernamePassword) out.push_back(static_cast<char>(Method::kUsernamePassword));
  return out;
}

Result<Method> ParseMethodChoice(std::string_view reply, bool offeredUsernamePassword) {
  if (reply.size() != kMethodChoiceSize) return Errorf("malformed method choice of {} bytes", reply.size());
  if (auto err = checkVersion(static_cast<uint8_t>(reply[0]))) return err;
  const auto method = static_cast<Method>(reply[1]);
  if (method == Method::kNoAcceptable) return Error::New("no acceptable authentication methods");
  // Username/password is accepted only when it was offered; a server choosing it unasked is
  // refused as unsupported.
  if (method == Method::kNoAuth || (method == Method::kUsernamePassword && offeredUsernamePassword)) return method;
  return Errorf("unsupported authentication method {}", static_cast<uint8_t>(method));
}

std::string EncodeAuthRequest(const Credentials& credentials) {
  std::string out;
  out.push_back(static_cast<char>(kUserPassVersion));
  // Each length goes out as a single byte, so credentials need to pass ValidateCredentials first.
  out.push_back(static_cast<char>(credentials.username.size()));
  out.append(credentials.username);
  out.push_back(static_cast<char>(credentials.password.size()));
  out.append(credentials.password);
  return out;
}

Error ParseAuthReply(std::string_view reply) {
  if (reply.size() != kAuthReplySize) return Errorf("malformed authentication reply of {} bytes", reply.size());
  if (static_cast<uint8_t>(reply[0]) != kUserPassVersion) return Error::New("invalid username/password version");
  if (static_cast<uint8_t>(reply[1]) != kUserPassSuccess) return Error::New("username/password authentication failed");
  return {};
}

std::string EncodeConnectRequest(const Address& destination) {
  std::string out;
  out.push_back(static_cast<char>(kVersion));
  out.push_back(static_cast<char>(Command::kConnect));
  out.push_back(0);  // reserved
  AppendAddress(out, destination);
  return out;
}

Result<Partial<Address>> ParseConnectReply(std::string_view bytes) {
  Partial<Address> out;
  if (!bytes.empty()) {
    if (auto err = checkVersion(static_cast<uint8_t>(bytes[0]))) return err;
  }
  // Example: with 0 or 1 bytes, or 2 bytes of a success reply, the answer asks for 4 bytes, enough
  // to reach the first byte of the bound address. A failing reply code is reported as soon as the
  // second byte arrives.
  if (bytes.size() < 2) {
    out.size = kReplyHeaderSize + 1;
    return out;
  }
  if (const auto code = static_cast<uint8_t>(bytes[1]); code != static_cast<uint8_t>(ReplyCode::kSucceeded)) {
    return Error::New(ReplyText(code));
  }
  if (bytes.size() < kReplyHeaderSize) {
    out.size = kReplyHeaderSize + 1;
    return out;
  }
  auto address = ParseAddress(bytes.substr(kReplyHeaderSize));
  if (!address) return address.error();
  out.complete = address->complete;
  // The size counts the 3 header bytes plus what ParseAddress reports for the address.
  out.size = kReplyHeaderSize + address->size;
  out.value = std::move(address->value);
  return out;
}

}  // namespace corvane::socks5
