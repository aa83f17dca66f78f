/*
 * Checks the SOCKS5 client codec of RFC 1928 and its RFC 1929 username/password subnegotiation:
 * greeting, method choice, credential limits, auth request and reply, and the CONNECT request and
 * reply. Parsers return errors with fixed text. ParseConnectReply also reports whether the bytes
 * hold a whole reply and how many bytes that reply needs or used.
 */
#include "socks5/client_codec.h"

#include <gtest/gtest.h>

namespace corvane::socks5 {
namespace {

using namespace std::string_literals;

// The greeting is version, method count, then the methods. Credentials add username/password after
// no-auth.
TEST(Socks5ClientCodec, GreetingOffersUsernamePasswordOnlyWithCredentials) {
  EXPECT_EQ(EncodeGreeting(false), "\x05\x01\x00"s);
  EXPECT_EQ(EncodeGreeting(true), "\x05\x02\x00\x02"s);
}

// A reply must be exactly two bytes, and the version is checked before the method. A method the
// client did not offer is refused, even username/password.
TEST(Socks5ClientCodec, ParseMethodChoiceAcceptsOnlyOfferedMethods) {
  const struct {
    std::string reply;
    bool offered;
    std::optional<Method> method;
    const char* error;
  } cases[] = {
      {"\x05\x00"s, false, Method::kNoAuth, ""},
      {"\x05\x00"s, true, Method::kNoAuth, ""},
      {"\x05\x02"s, true, Method::kUsernamePassword, ""},
      {"\x05\x02"s, false, std::nullopt, "unsupported authentication method 2"},
      {"\x05\x01"s, true, std::nullopt, "unsupported authentication method 1"},
      {"\x05\xFF"s, true, std::nullopt, "no acceptable authentication methods"},
      {"\x04\x00"s, false, std::nullopt, "unexpected protocol version 4"},
      {"\x05"s, false, std::nullopt, "malformed method choice of 1 bytes"},
      {"\x05\x00\x00"s, false, std::nullopt, "malformed method choice of 3 bytes"},
  };
  for (const auto& c : cases) {
    auto got = ParseMethodChoice(c.reply, c.offered);
    if (c.method) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, *c.method);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

// Each RFC 1929 field has a one-byte length, so 255 is the limit. The username must not be empty
// but the password may be, and every failure gives the same text.
TEST(Socks5ClientCodec, CredentialsValidatesLengthsOfRfc1929) {
  const struct {
    Credentials credentials;
    bool ok;
  } cases[] = {
      {{"user", "pass"}, true},
      {{"user", ""}, true},
      {{std::string(255, 'u'), std::string(255, 'p')}, true},
      {{"", "pass"}, false},
      {{std::string(256, 'u'), "p"}, false},
      {{"u", std::string(256, 'p')}, false},
  };
  for (const auto& c : cases) {
    const Error err = ValidateCredentials(c.credentials);
    EXPECT_EQ(!err, c.ok) << c.credentials.username.size() << "/" << c.credentials.password.size();
    if (err) {
      EXPECT_EQ(err.Text(), "invalid username/password");
    }
  }
}

// Subnegotiation version 1, then each field prefixed by its length. An empty password is sent as a
// zero length byte.
TEST(Socks5ClientCodec, AuthRequestCarriesLengthPrefixedFields) {
  EXPECT_EQ(EncodeAuthRequest({"user", "secret"}), "\x01\x04user\x06secret"s);
  EXPECT_EQ(EncodeAuthRequest({"user", ""}), "\x01\x04user\x00"s);
}

// Empty error text means success; the reply must be two bytes with version 1.
TEST(Socks5ClientCodec, ParseAuthReplySucceedsOnlyOnStatusZero) {
  const struct {
    std::string reply;
    const char* error;
  } cases[] = {
      {"\x01\x00"s, ""},
      {"\x01\x01"s, "username/password authentication failed"},
      {"\x05\x00"s, "invalid username/password version"},
      {"\x01"s, "malformed authentication reply of 1 bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseAuthReply(c.reply).Text(), c.error) << c.error;
}

// MakeAddress picks the type from the host text: a name goes as type 3 with its length, an IPv4
// literal as type 1 with four bytes, and an IPv6 literal as type 4 with sixteen. Port 443 is
// big-endian 0x01 0xBB.
TEST(Socks5ClientCodec, ConnectRequestPassesNamesAsDomainsAndLiteralsAsAddresses) {
  const struct {
    std::string host;
    std::string wire;
  } cases[] = {
      {"localhost", "\x05\x01\x00\x03\x09localhost\x01\xBB"s},
      {"10.0.0.1", "\x05\x01\x00\x01\x0A\x00\x00\x01\x01\xBB"s},
      {"::1", "\x05\x01\x00\x04"s + std::string(15, '\0') + "\x01\x01\xBB"s},
  };
  for (const auto& c : cases) {
    auto address = MakeAddress(c.host, 443);
    ASSERT_TRUE(address);
    EXPECT_EQ(EncodeConnectRequest(*address), c.wire) << c.host;
  }
}

// size is the reply's own length (10, 9 and 22 bytes here), so the caller can keep whatever
// follows; port 1080 is 0x04 0x38.
TEST(Socks5ClientCodec, ParseConnectReplyCompleteRepliesGiveTheBoundAddress) {
  const struct {
    std::string reply;
    std::string host;
    uint16_t port;
  } cases[] = {
      {"\x05\x00\x00\x01\x7F\x00\x00\x01\x04\x38"s, "127.0.0.1", 1080},
      {"\x05\x00\x00\x03\x04host\x00\x50"s, "host", 80},
      {"\x05\x00\x00\x04"s + std::string(16, '\0') + "\x00\x00"s, "::", 0},
  };
  for (const auto& c : cases) {
    // Bytes of the target may follow the reply at once: they are not part of it.
    auto got = ParseConnectReply(c.reply + "payload");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(got->complete);
    EXPECT_EQ(got->size, c.reply.size());
    EXPECT_EQ(got->value.host, c.host);
    EXPECT_EQ(got->value.port, c.port);
  }
}

// Short input is not an error: size is what the reply needs as far as is known. That is 4 until
// the address type is seen, then 10 for IPv4; for a name it is 5 until the length byte, then
// 4+1+10+2=17 for a ten-byte name; for IPv6 it is 22.
TEST(Socks5ClientCodec, ParseConnectReplyShortRepliesAskForMore) {
  const struct {
    std::string bytes;
    std::size_t size;
  } cases[] = {
      {"", 4},
      {"\x05"s, 4},
      {"\x05\x00"s, 4},
      {"\x05\x00\x00"s, 4},
      {"\x05\x00\x00\x01"s, 10},
      {"\x05\x00\x00\x01\x7F\x00\x00\x01\x04"s, 10},
      {"\x05\x00\x00\x03"s, 5},
      {"\x05\x00\x00\x03\x0A"s, 17},
      {"\x05\x00\x00\x04\x00"s, 22},
  };
  for (const auto& c : cases) {
    auto got = ParseConnectReply(c.bytes);
    ASSERT_TRUE(got) << c.bytes.size() << ": " << got.error().Text();
    EXPECT_FALSE(got->complete) << c.bytes.size();
    EXPECT_EQ(got->size, c.size) << c.bytes.size();
  }
}

// The version is judged from the first byte, a nonzero reply code from the second and the address
// type from the fourth, without waiting for the rest. A full reply with code 5 still fails on its
// code.
TEST(Socks5ClientCodec, ParseConnectReplyMalformedAndFailedRepliesAreErrorsAsSoonAsTheyShow) {
  const struct {
    std::string bytes;
    const char* error;
  } cases[] = {
      {"\x04"s, "unexpected protocol version 4"},
      {"\x00\x5A\x00\x00"s, "unexpected protocol version 0"},
      {"\x05\x01"s, "general SOCKS server failure"},
      {"\x05\x02\x00\x01"s, "connection not allowed by ruleset"},
      {"\x05\x03"s, "network unreachable"},
      {"\x05\x04"s, "host unreachable"},
      {"\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00"s, "connection refused"},
      {"\x05\x06"s, "TTL expired"},
      {"\x05\x07"s, "command not supported"},
      {"\x05\x08"s, "address type not supported"},
      {"\x05\x09"s, "unknown reply code 9"},
      {"\x05\x00\x00\x02"s, "unknown address type 2"},
      {"\x05\x00\x00\x00\x00"s, "unknown address type 0"},
  };
  for (const auto& c : cases) {
    auto got = ParseConnectReply(c.bytes);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace corvane::socks5
