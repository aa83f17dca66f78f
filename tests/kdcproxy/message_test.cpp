/*
 * Tests the DER codec for KDC proxy messages, the 4-byte TCP length prefix helpers and realm name
 * validation. Inputs are built by hand from tag-length-value pieces: an outer SEQUENCE (0x30)
 * holding an [0] octet string with the Kerberos message, an optional [1] realm string with tag
 * 0x1B and an optional [2] integer hint. The decode table checks that each malformed input is
 * refused with its exact error text. Other tests check decoded values, prefix decoding,
 * encode/decode round trips and the exact bytes of an encoded reply.
 */
#include "kdcproxy/message.h"

#include <gtest/gtest.h>

#include <string>

#include "kdcproxy/realm.h"

namespace corvane::kdcproxy {
namespace {

// A tag-length-value with a short-form length (content under 128 bytes).
std::string tlv(uint8_t tag, std::string_view content) {
  // The size goes into one byte, so content of 128 bytes or more would produce a header that reads
  // as a long-form length.
  std::string out{static_cast<char>(tag), static_cast<char>(content.size())};
  return out.append(content);
}

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Field [0] wrapping an OCTET STRING: 2 + 2 + 6 = 10 bytes in all.
const std::string kKerb = tlv(0xA0, tlv(0x04, "AS-REQ"));
// Field [1] wrapping tag 0x1B; the decoder refuses other string tags such as 0x0C.
const std::string kRealm = tlv(0xA1, tlv(0x1B, "EXAMPLE.COM"));
// Field [2] wrapping an INTEGER with the single content byte 1.
const std::string kHint = tlv(0xA2, tlv(0x02, bytes({0x01})));

// An empty error means the input must decode; otherwise decoding must fail with exactly this text.
struct DecodeCase {
  std::string name;
  std::string input;
  std::string error;  // empty: decodes
};

// Error texts start with the element being read: KDC-PROXY-MESSAGE for the outer sequence and
// field order, then kerb-message, target-domain or dclocator-hint.
class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, DecodesOrRefusesWithTheError) {
  const DecodeCase& c = GetParam();
  auto decoded = DecodeKdcProxyMessage(c.input);
  if (c.error.empty()) {
    ASSERT_TRUE(decoded.ok()) << decoded.error();
  } else {
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().Text(), c.error);
  }
}

// In long_form_length the octet string holds 128 bytes, so its header is 04 81 80; [0] then holds
// 3 + 128 = 131 = 0x83 bytes and the sequence 3 + 131 = 134 = 0x86. In truncated_content the
// sequence declares 10 bytes, but keeping 8 of the 12 leaves 6. In oversize_length, 0x01000001 =
// 16777217 is one over the limit, and a fifth length byte is refused before its value is read.
INSTANTIATE_TEST_SUITE_P(
    Messages, DecodeTable,
    ::testing::Values(
        DecodeCase{"kerb_only", tlv(0x30, kKerb), ""}, DecodeCase{"all_fields", tlv(0x30, kKerb + kRealm + kHint), ""},
        DecodeCase{"hint_without_realm", tlv(0x30, kKerb + kHint), ""},
        DecodeCase{"empty_kerb_message", tlv(0x30, tlv(0xA0, tlv(0x04, ""))), ""},
        DecodeCase{"long_form_length",
                   bytes({0x30, 0x81, 0x86, 0xA0, 0x81, 0x83, 0x04, 0x81, 0x80}) + std::string(128, 'k'), ""},
        DecodeCase{"empty_input", "", "KDC-PROXY-MESSAGE: truncated element header"},
        DecodeCase{"indefinite_length", bytes({0x30, 0x80}) + kKerb + bytes({0, 0}),
                   "KDC-PROXY-MESSAGE: indefinite length is not DER"},
        DecodeCase{"long_form_for_short_length", bytes({0x30, 0x81, 0x0A}) + kKerb,
                   "KDC-PROXY-MESSAGE: non-minimal length encoding"},
        DecodeCase{"leading_zero_length", bytes({0x30, 0x82, 0x00, 0x0A}) + kKerb,
                   "KDC-PROXY-MESSAGE: non-minimal length encoding"},
        DecodeCase{"five_length_bytes", bytes({0x30, 0x85, 1, 0, 0, 0, 0}),
                   "KDC-PROXY-MESSAGE: length of 5 bytes is too large"},
        DecodeCase{"oversize_length", bytes({0x30, 0x84, 0x01, 0x00, 0x00, 0x01}),
                   "KDC-PROXY-MESSAGE: length 16777217 exceeds 16777216 bytes"},
        DecodeCase{"truncated_content", tlv(0x30, kKerb).substr(0, 8),
                   "KDC-PROXY-MESSAGE: truncated: 10 content bytes declared, 6 present"},
        DecodeCase{"truncated_length", bytes({0x30, 0x82, 0x01}), "KDC-PROXY-MESSAGE: truncated length"},
        DecodeCase{"trailing_bytes", tlv(0x30, kKerb) + "x", "KDC-PROXY-MESSAGE: 1 trailing bytes after the structure"},
        DecodeCase{"wrong_outer_tag", tlv(0x31, kKerb), "KDC-PROXY-MESSAGE: expected tag 0x30, found 0x31"},
        DecodeCase{"missing_kerb_message", tlv(0x30, kRealm), "kerb-message: expected tag 0xA0, found 0xA1"},
        DecodeCase{"empty_sequence", tlv(0x30, ""), "kerb-message: truncated element header"},
        DecodeCase{"constructed_octet_string", tlv(0x30, tlv(0xA0, tlv(0x24, tlv(0x04, "x")))),
                   "kerb-message: expected tag 0x04, found 0x24"},
        DecodeCase{"bytes_after_octet_string", tlv(0x30, tlv(0xA0, tlv(0x04, "x") + "y")),
                   "kerb-message: trailing bytes after the value"},
        DecodeCase{"realm_as_utf8string", tlv(0x30, kKerb + tlv(0xA1, tlv(0x0C, "EXAMPLE.COM"))),
                   "target-domain: expected tag 0x1B, found 0x0C"},
        DecodeCase{"fields_out_of_order", tlv(0x30, kKerb + kHint + kRealm),
                   "KDC-PROXY-MESSAGE: unexpected element with tag 0xA1 after the fields"},
        DecodeCase{"unknown_field", tlv(0x30, kKerb + tlv(0xA3, tlv(0x02, bytes({1})))),
                   "KDC-PROXY-MESSAGE: unexpected element with tag 0xA3 after the fields"},
        DecodeCase{"empty_integer", tlv(0x30, kKerb + tlv(0xA2, tlv(0x02, ""))), "dclocator-hint: empty integer"},
        DecodeCase{"non_minimal_integer", tlv(0x30, kKerb + tlv(0xA2, tlv(0x02, bytes({0x00, 0x01})))),
                   "dclocator-hint: integer not minimally encoded"},
        DecodeCase{"non_minimal_negative_integer", tlv(0x30, kKerb + tlv(0xA2, tlv(0x02, bytes({0xFF, 0x80})))),
                   "dclocator-hint: integer not minimally encoded"},
        DecodeCase{"integer_too_large", tlv(0x30, kKerb + tlv(0xA2, tlv(0x02, std::string(9, '\x01')))),
                   "dclocator-hint: integer too large"}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

// The hint bytes FF 7F are the two's-complement encoding of -129; the leading FF is needed because
// 7F alone would be +127.
TEST(KdcProxyMessage, DecodesTheFields) {
  auto decoded = DecodeKdcProxyMessage(tlv(0x30, kKerb + kRealm + tlv(0xA2, tlv(0x02, bytes({0xFF, 0x7F})))));
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded->KerbMessage, "AS-REQ");
  EXPECT_EQ(decoded->TargetDomain, "EXAMPLE.COM");
  EXPECT_EQ(decoded->DclocatorHint, -129);
}

// Prefix decoding stops after the outer structure and reports how many bytes it used, so the
// trailing "padding" that a whole-message decode rejects is left for the caller.
TEST(KdcProxyMessage, PrefixDecodeReportsTheStructureSize) {
  const std::string structure = tlv(0x30, kKerb + kRealm);
  auto decoded = DecodeKdcProxyMessagePrefix(structure + "padding");
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(decoded->size, structure.size());
  EXPECT_EQ(decoded->message.TargetDomain, "EXAMPLE.COM");
}

// The sizes force one, two (300) and three (70000) length bytes; the hints cover 0, -1, 128 (which
// needs a leading zero byte) and both 64-bit extremes.
TEST(KdcProxyMessage, RoundTrips) {
  const KdcProxyMessage messages[] = {
      {.KerbMessage = "reply"},
      {.KerbMessage = std::string(300, 'x'), .TargetDomain = "CORP.EXAMPLE.COM"},
      {.KerbMessage = std::string(70000, 'y'), .TargetDomain = "R", .DclocatorHint = 0},
      {.KerbMessage = "m", .DclocatorHint = -1},
      {.KerbMessage = "m", .DclocatorHint = 128},
      {.KerbMessage = "m", .DclocatorHint = INT64_MIN},
      {.KerbMessage = "m", .DclocatorHint = INT64_MAX},
  };
  for (const auto& m : messages) {
    auto encoded = EncodeKdcProxyMessage(m);
    ASSERT_TRUE(encoded.ok()) << encoded.error();
    auto decoded = DecodeKdcProxyMessage(*encoded);
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(decoded->KerbMessage, m.KerbMessage);
    EXPECT_EQ(decoded->TargetDomain, m.TargetDomain);
    EXPECT_EQ(decoded->DclocatorHint, m.DclocatorHint);
  }
}

// A reply with only a Kerberos message encodes as the three nested short-form elements with no
// realm or hint fields.
TEST(KdcProxyMessage, EncodesAReplyAsDER) {
  auto encoded = EncodeKdcProxyMessage({.KerbMessage = "AS-REP"});
  ASSERT_TRUE(encoded.ok());
  EXPECT_EQ(*encoded, tlv(0x30, tlv(0xA0, tlv(0x04, "AS-REP"))));
}

// A Kerberos message of the maximum element length on its own leaves no room for the headers of
// the enclosing elements, so encoding fails.
TEST(KdcProxyMessage, RefusesToEncodeOversizeMessages) {
  auto encoded = EncodeKdcProxyMessage({.KerbMessage = std::string(kMaxElementLength, 'x')});
  EXPECT_FALSE(encoded.ok());
}

// WithoutTcpLengthPrefix unframes only when the 4-byte big-endian length equals the bytes that
// follow it: 3 + "abc" and 0 + nothing pass, while 4 or 2 over "abc", raw ASN.1 read as a length,
// and input shorter than 4 bytes give nullopt.
TEST(TcpLengthPrefix, OnlyAPrefixMatchingTheSizeCounts) {
  const struct {
    std::string kerb;
    std::optional<std::string> unframed;
  } cases[] = {
      {bytes({0, 0, 0, 3}) + "abc", "abc"},
      {bytes({0, 0, 0, 0}), ""},
      {bytes({0, 0, 0, 4}) + "abc", std::nullopt},
      {bytes({0, 0, 0, 2}) + "abc", std::nullopt},
      {bytes({0x6A, 0x81, 0x10, 0x30}) + "raw AS-REQ", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = WithoutTcpLengthPrefix(c.kerb);
    // The message shows the input's size to tell cases apart, because the inputs hold unprintable
    // bytes.
    EXPECT_EQ(got.has_value(), c.unframed.has_value()) << c.kerb.size();
    if (got && c.unframed) {
      EXPECT_EQ(*got, *c.unframed);
    }
  }
  EXPECT_EQ(WithTcpLengthPrefix("abc"), bytes({0, 0, 0, 3}) + "abc");
  const std::string large(70000, 'x');
  // 70000 needs more than the lowest length byte, so the round trip checks the upper bytes are
  // written and read in the same order.
  EXPECT_EQ(WithoutTcpLengthPrefix(WithTcpLengthPrefix(large)), std::optional<std::string_view>(large));
}

// Labels are 1 to 63 letters, digits or inner hyphens, joined by single dots with none at either
// end, 253 characters at most (3 × 63 + 3 dots + 61); underscores, spaces and non-ASCII letters
// are refused.
TEST(Realm, ValidationTable) {
  const std::string label63(63, 'a');
  const struct {
    std::string realm;
    bool valid;
  } cases[] = {
      {"EXAMPLE.COM", true},
      {"corp-1.example.com", true},
      {"SINGLE", true},
      {label63 + ".com", true},
      {std::string(64, 'a') + ".com", false},
      {label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b'), true},   // 253 characters
      {label63 + "." + label63 + "." + label63 + "." + std::string(62, 'b'), false},  // 254
      {"", false},
      {"EXAMPLE..COM", false},
      {".EXAMPLE.COM", false},
      {"EXAMPLE.COM.", false},
      {"-EXAMPLE.COM", false},
      {"EXAMPLE-.COM", false},
      {"EX_AMPLE.COM", false},
      {"EXAMPLE.COM ", false},
      {"EXÄMPLE.COM", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidDomain(c.realm), c.valid) << c.realm;
}

}  // namespace
}  // namespace corvane::kdcproxy
