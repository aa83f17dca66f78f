/*
 * Checks the SOCKS5 address helpers. MakeAddress sorts a host string into an IPv4, IPv6 or domain
 * Address. AppendAddress writes an Address as wire bytes, and ParseAddress reads those bytes back.
 * ParseAddress reports either a complete value with its byte count or, for short input, how many
 * bytes the whole address needs. ReplyText is checked for the named reply codes and for the text
 * it falls back to on any other code.
 */
#include "socks5/wire.h"

#include <gtest/gtest.h>

namespace corvane::socks5 {
namespace {

using namespace std::string_literals;

// A literal is taken as an address only when it parses with nothing extra. An IPv4-mapped IPv6
// literal comes back as plain IPv4 text, while a scoped literal such as fe80::1%eth0 stays a
// domain. 255 characters is the longest name that one length byte can carry.
TEST(Socks5Wire, MakeAddressLiteralsAreAddressesAndNamesAreDomains) {
  const struct {
    std::string host;
    AddressType type;
    std::string text;
  } cases[] = {
      {"127.0.0.1", AddressType::kIPv4, "127.0.0.1"},
      {"::1", AddressType::kIPv6, "::1"},
      {"2001:db8::5", AddressType::kIPv6, "2001:db8::5"},
      {"::ffff:10.1.2.3", AddressType::kIPv4, "10.1.2.3"},
      {"localhost", AddressType::kDomain, "localhost"},
      {"jump.example.com", AddressType::kDomain, "jump.example.com"},
      {"fe80::1%eth0", AddressType::kDomain, "fe80::1%eth0"},
      {std::string(255, 'a'), AddressType::kDomain, std::string(255, 'a')},
  };
  for (const auto& c : cases) {
    auto got = MakeAddress(c.host, 443);
    ASSERT_TRUE(got) << c.host << ": " << got.error().Text();
    EXPECT_EQ(got->type, c.type) << c.host;
    EXPECT_EQ(got->host, c.text) << c.host;
    EXPECT_EQ(got->port, 443) << c.host;
  }
}

// 256 characters is one past what the length byte can hold, so the name is refused outright rather
// than cut short.
TEST(Socks5Wire, MakeAddressRefusesWhatOneLengthByteCannotCarry) {
  auto empty = MakeAddress("", 1);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "empty host name");
  auto longName = MakeAddress(std::string(256, 'a'), 1);
  ASSERT_FALSE(longName);
  EXPECT_EQ(longName.error().Text(), "FQDN too long");
}

// The port follows the address in two bytes, high byte first: 80 becomes 00 50 and 0x1F90 becomes
// 1F 90. An empty domain encodes as length 0 and still round-trips.
TEST(Socks5Wire, AddressEncodingRoundTripsEveryType) {
  const struct {
    Address address;
    std::string wire;
  } cases[] = {
      {{AddressType::kIPv4, "192.0.2.7", 80}, "\x01\xC0\x00\x02\x07\x00\x50"s},
      {{AddressType::kIPv6, "::1", 0x1F90}, "\x04"s + std::string(15, '\0') + "\x01\x1F\x90"s},
      {{AddressType::kDomain, "localhost", 65535}, "\x03\x09localhost\xFF\xFF"s},
      {{AddressType::kDomain, "", 7}, "\x03\x00\x00\x07"s},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendAddress(out, c.address);
    EXPECT_EQ(out, c.wire) << c.address.host;
    // The bytes appended after the wire form check that parsing stops at the end of the address:
    // size must equal the length of the wire form alone.
    auto parsed = ParseAddress(c.wire + "trailing");
    ASSERT_TRUE(parsed) << c.address.host;
    EXPECT_TRUE(parsed->complete);
    EXPECT_EQ(parsed->size, c.wire.size());
    EXPECT_EQ(parsed->value.type, c.address.type);
    EXPECT_EQ(parsed->value.host, c.address.host);
    EXPECT_EQ(parsed->value.port, c.address.port);
  }
}

// Each size is the whole address length known so far, not the number of bytes still missing. A
// lone IPv4 type byte needs 1+4+2 = 7, and IPv6 needs 1+16+2 = 19. A lone domain type byte needs
// 2, just enough to read the name's length, and a length byte of 5 gives 1+1+5+2 = 9.
TEST(Socks5Wire, ParseAddressShortInputAsksForTheWholeLength) {
  const struct {
    std::string bytes;
    std::size_t size;
  } cases[] = {
      {"", 1},          {"\x01"s, 7},         {"\x01\x7F\x00\x00\x01\x00"s, 7}, {"\x04"s, 19}, {"\x03"s, 2},
      {"\x03\x05"s, 9}, {"\x03\x05host"s, 9},
  };
  for (const auto& c : cases) {
    auto parsed = ParseAddress(c.bytes);
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(parsed->complete) << c.bytes.size();
    EXPECT_EQ(parsed->size, c.size) << c.bytes.size();
  }
}

// Type 2 is not one of the three known types, so the parse fails rather than asking for more
// bytes, even though input remains.
TEST(Socks5Wire, ParseAddressUnknownTypeIsAnError) {
  auto parsed = ParseAddress("\x02\x00\x00"s);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().Text(), "unknown address type 2");
}

TEST(Socks5Wire, ReplyTextNamesEveryCode) {
  const struct {
    uint8_t code;
    const char* text;
  } cases[] = {
      {0, "succeeded"},
      {1, "general SOCKS server failure"},
      {2, "connection not allowed by ruleset"},
      {3, "network unreachable"},
      {4, "host unreachable"},
      {5, "connection refused"},
      {6, "TTL expired"},
      {7, "command not supported"},
      {8, "address type not supported"},
      {9, "unknown reply code 9"},
      {255, "unknown reply code 255"},
  };
  // Codes past 8 fall back to a text carrying the number, all the way up to the largest byte
  // value, 255.
  for (const auto& c : cases) EXPECT_EQ(ReplyText(c.code), c.text);
}

}  // namespace
}  // namespace corvane::socks5
