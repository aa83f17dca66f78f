/*
 * Checks the SOCKS5 server codec: reading a greeting and choosing a method, reading requests of
 * each address type, encoding replies, and mapping dial-error text to reply codes. Parsers report
 * whether the input holds a whole message and its size, so a caller can keep reading until it
 * does. A wrong version ends parsing at once.
 */
#include "socks5/server_codec.h"

#include <gtest/gtest.h>

namespace corvane::socks5 {
namespace {

using namespace std::string_literals;

// Size is 2 until the method count is known, then 2 plus the count, so "\x05\x02" needs 4. A zero
// count is complete at 2 bytes. Only no-auth is ever chosen, otherwise kNoAcceptable. An HTTP
// request fails on its first byte, 'G' being 71.
TEST(Socks5ServerCodec, GreetingIsReadByItsLengthAndOnlyNoAuthIsChosen) {
  const struct {
    std::string bytes;
    bool complete;
    std::size_t size;
    const char* error;
    std::optional<Method> chosen;
  } cases[] = {
      {""s, false, 2, "", std::nullopt},
      {"\x05"s, false, 2, "", std::nullopt},
      {"\x05\x02"s, false, 4, "", std::nullopt},
      {"\x05\x02\x02"s, false, 4, "", std::nullopt},
      {"\x05\x01\x00"s, true, 3, "", Method::kNoAuth},
      {"\x05\x02\x02\x00"s, true, 4, "", Method::kNoAuth},
      {"\x05\x01\x02"s, true, 3, "", Method::kNoAcceptable},
      {"\x05\x00"s, true, 2, "", Method::kNoAcceptable},
      {"\x04\x01\x00"s, false, 0, "unsupported SOCKS version: 4", std::nullopt},
      {"\x00"s, false, 0, "unsupported SOCKS version: 0", std::nullopt},
      {"GET / HTTP/1.1\r\n"s, false, 0, "unsupported SOCKS version: 71", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseGreeting(c.bytes);
    // An empty error string marks a case that must parse.
    if (*c.error != '\0') {
      ASSERT_FALSE(got.ok()) << c.bytes.size();
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->complete, c.complete) << c.bytes.size();
    EXPECT_EQ(got->size, c.size) << c.bytes.size();
    if (c.chosen) {
      EXPECT_EQ(ChooseMethod(got->value), *c.chosen);
    }
  }
  EXPECT_EQ(EncodeMethodChoice(Method::kNoAuth), "\x05\x00"s);
  EXPECT_EQ(EncodeMethodChoice(Method::kNoAcceptable), "\x05\xFF"s);
}

// The header is 4 bytes; totals are 10 for IPv4, 4+1+11+2=18 for example.org, 7 for an empty name
// and 22 for IPv6. The command byte is not checked here, so 9 parses. An unknown address type
// yields an error plus the refusal to send; a wrong version yields an error and no refusal.
TEST(Socks5ServerCodec, RequestsOfEachAddressTypeAndTheirFaults) {
  const struct {
    std::string bytes;
    bool complete;
    std::size_t size;
    uint8_t command;
    Address destination;
    std::optional<ReplyCode> refusal;
    bool error;
  } cases[] = {
      {""s, false, 4, 0, {}, std::nullopt, false},
      {"\x05\x01\x00"s, false, 4, 1, {}, std::nullopt, false},
      {"\x05\x01\x00\x01\x0a\x01"s, false, 10, 1, {}, std::nullopt, false},
      {"\x05\x01\x00\x01\x0a\x01\x02\x03\x01\xbb"s,
       true,
       10,
       1,
       {AddressType::kIPv4, "10.1.2.3", 443},
       std::nullopt,
       false},
      {"\x05\x02\x00\x03\x0b"s + "example.org\x00\x50"s,
       true,
       18,
       2,
       {AddressType::kDomain, "example.org", 80},
       std::nullopt,
       false},
      {"\x05\x03\x00\x03\x00\x00\x35"s, true, 7, 3, {AddressType::kDomain, "", 53}, std::nullopt, false},
      {"\x05\x01\x00\x04"s + std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01\x00\x16"s,
       true,
       22,
       1,
       {AddressType::kIPv6, "2001:db8::1", 22},
       std::nullopt,
       false},
      {"\x05\x09\x00\x01\x01\x02\x03\x04\x00\x01"s,
       true,
       10,
       9,
       {AddressType::kIPv4, "1.2.3.4", 1},
       std::nullopt,
       false},
      // An unknown address type is answered; another version ends without a reply.
      {"\x05\x01\x00\x02\x01\x02"s, false, 0, 1, {}, ReplyCode::kAddressTypeNotSupported, true},
      {"\x05\x01\x00\x00"s, false, 0, 1, {}, ReplyCode::kAddressTypeNotSupported, true},
      {"\x04\x01\x00\x01"s, false, 0, 0, {}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    const RequestParse got = ParseRequest(c.bytes);
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(static_cast<bool>(got.error), c.error);
    EXPECT_EQ(got.refusal, c.refusal);
    // Size and completeness mean something only without an error, and the destination only when
    // complete.
    if (c.error) continue;
    EXPECT_EQ(got.request.complete, c.complete);
    EXPECT_EQ(got.request.size, c.size);
    if (!c.complete) continue;
    EXPECT_EQ(got.request.value.command, c.command);
    EXPECT_EQ(got.request.value.destination.type, c.destination.type);
    EXPECT_EQ(got.request.value.destination.host, c.destination.host);
    EXPECT_EQ(got.request.value.destination.port, c.destination.port);
  }
}

TEST(Socks5ServerCodec, RepliesCarryTheirCodeAndBoundAddress) {
  const struct {
    ReplyCode code;
    Address bound;
    std::string bytes;
  } cases[] = {
      {ReplyCode::kSucceeded, {AddressType::kIPv4, "127.0.0.1", 40000}, "\x05\x00\x00\x01\x7f\x00\x00\x01\x9c\x40"s},
      {ReplyCode::kSucceeded,
       {AddressType::kIPv6, "::1", 1},
       "\x05\x00\x00\x04"s + std::string(15, '\0') + "\x01\x00\x01"s},
      {ReplyCode::kNotAllowed, {AddressType::kIPv4, "0.0.0.0", 0}, "\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00"s},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeReply(c.code, c.bound), c.bytes);
  for (ReplyCode code : {ReplyCode::kNetworkUnreachable, ReplyCode::kHostUnreachable, ReplyCode::kConnectionRefused,
                         ReplyCode::kCommandNotSupported, ReplyCode::kAddressTypeNotSupported}) {
    EXPECT_EQ(EncodeReply(code), "\x05"s + static_cast<char>(code) + "\x00\x01\x00\x00\x00\x00\x00\x00"s);
  }
}

// Only "connection refused" and "network is unreachable", in either case, get their own codes. Any
// other text, including a timeout or empty text, maps to host unreachable.
TEST(Socks5ServerCodec, DialFailuresMapToReplyCodesByTheirText) {
  const struct {
    const char* text;
    ReplyCode code;
  } cases[] = {
      {"dial tcp 10.0.0.1:80: Connection refused", ReplyCode::kConnectionRefused},
      {"connect: connection refused", ReplyCode::kConnectionRefused},
      {"dial tcp 10.0.0.1:80: Network is unreachable", ReplyCode::kNetworkUnreachable},
      {"connect: network is unreachable", ReplyCode::kNetworkUnreachable},
      {"dial tcp 10.0.0.1:80: i/o timeout", ReplyCode::kHostUnreachable},
      {"No route to host", ReplyCode::kHostUnreachable},
      {"", ReplyCode::kHostUnreachable},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplyForDialError(c.text), c.code) << c.text;
}

}  // namespace
}  // namespace corvane::socks5
