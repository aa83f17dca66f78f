/*
 * Reads and writes KDC-PROXY-MESSAGE with a small DER codec. readElement parses one
 * tag-length-value under strict length rules, readTagged also checks the tag, and readExplicit
 * unwraps a context tag around exactly one primitive. Decoding walks the SEQUENCE content in field
 * order, removing each element's whole size before looking at the next tag. Encoding builds each
 * inner primitive, wraps it in its context tag, appends it to the fields, and wraps the fields in
 * the SEQUENCE last, once their length is known. The TCP length-prefix helpers are independent of
 * the DER code.
 */
#include "kdcproxy/message.h"

#include <boost/endian/conversion.hpp>

#include <fmt/format.h>

namespace corvane::kdcproxy {

namespace {

// These are the standard DER identifier octets: the universal tags INTEGER, OCTET STRING,
// GeneralString and constructed SEQUENCE, then the constructed context-specific tags [0], [1] and
// [2].
constexpr uint8_t kTagInteger = 0x02;
constexpr uint8_t kTagOctetString = 0x04;
constexpr uint8_t kTagGeneralString = 0x1B;
constexpr uint8_t kTagSequence = 0x30;
constexpr uint8_t kTagContext0 = 0xA0;
constexpr uint8_t kTagContext1 = 0xA1;
constexpr uint8_t kTagContext2 = 0xA2;

// content is a view into the caller's input, and size is what the caller removes to reach the next
// element.
struct Element {
  uint8_t tag = 0;
  std::string_view content;
  std::size_t size = 0;  // header and content
};

// One tag-length-value at the start of in (low tag numbers only: the structure uses no other).
Result<Element> readElement(std::string_view in, std::string_view what) {
  // The smallest header is a tag byte and one length byte.
  if (in.size() < 2) return Errorf("{}: truncated element header", what);
  Element e;
  e.tag = static_cast<uint8_t>(in[0]);
  const auto first = static_cast<uint8_t>(in[1]);
  std::size_t header = 2;
  std::size_t length = 0;
  if (first < 0x80) {
    // In the short form the length byte is the length itself: 0x05 means 5 content bytes after a
    // 2-byte header.
    length = first;
  } else if (first == 0x80) {
    return Errorf("{}: indefinite length is not DER", what);
  } else {
    // In the long form the low 7 bits count the length bytes that follow. For example, 0x82 0x01
    // 0x00 gives length 256 with a 4-byte header.
    const std::size_t count = first & 0x7F;
    if (count > 4) return Errorf("{}: length of {} bytes is too large", what, count);
    if (in.size() < 2 + count) return Errorf("{}: truncated length", what);
    if (static_cast<uint8_t>(in[2]) == 0) return Errorf("{}: non-minimal length encoding", what);
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | static_cast<uint8_t>(in[2 + i]);
    // A length under 128 must use the short form, so 0x81 0x05 is refused.
    if (length < 0x80) return Errorf("{}: non-minimal length encoding", what);
    header += count;
  }
  if (length > kMaxElementLength) return Errorf("{}: length {} exceeds {} bytes", what, length, kMaxElementLength);
  // The checks above keep header within in.size(), so this compares the declared length with the
  // bytes actually present.
  if (in.size() - header < length) {
    return Errorf("{}: truncated: {} content bytes declared, {} present", what, length, in.size() - header);
  }
  e.content = in.substr(header, length);
  e.size = header + length;
  return e;
}

Result<Element> readTagged(std::string_view in, uint8_t tag, std::string_view what) {
  auto e = readElement(in, what);
  if (!e.ok()) return e.error();
  if (e->tag != tag) return Errorf("{}: expected tag 0x{:02X}, found 0x{:02X}", what, tag, e->tag);
  return e;
}

// An explicit context tag wrapping exactly one element of the inner tag: the inner
// element's content, and the size of the whole outer element.
Result<Element> readExplicit(std::string_view in, uint8_t tag, uint8_t inner, std::string_view what) {
  auto outer = readTagged(in, tag, what);
  if (!outer.ok()) return outer.error();
  auto value = readTagged(outer->content, inner, what);
  if (!value.ok()) return value.error();
  // The inner element must fill the wrapper exactly.
  if (value->size != outer->content.size()) return Errorf("{}: trailing bytes after the value", what);
  // The outer size is kept so the caller advances past the whole field, not just the inner value.
  return Element{.tag = outer->tag, .content = value->content, .size = outer->size};
}

Result<int64_t> parseInteger(std::string_view content) {
  if (content.empty()) return Error::New("dclocator-hint: empty integer");
  if (content.size() > 8) return Error::New("dclocator-hint: integer too large");
  if (content.size() > 1) {
    const auto a = static_cast<uint8_t>(content[0]);
    const auto b = static_cast<uint8_t>(content[1]);
    // The first 9 bits may not all be equal. 00 7F is refused, while 00 80 (128) is accepted.
    if ((a == 0x00 && b < 0x80) || (a == 0xFF && b >= 0x80)) {
      return Error::New("dclocator-hint: integer not minimally encoded");
    }
  }
  // Sign extension: the content 80 starts from all-one bits and yields -128, while 7F yields 127.
  uint64_t bits = static_cast<uint8_t>(content[0]) >= 0x80 ? ~uint64_t{0} : 0;
  for (char c : content) bits = (bits << 8) | static_cast<uint8_t>(c);
  return static_cast<int64_t>(bits);
}

void appendLength(std::string& out, std::size_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<char>(length));
    return;
  }
  std::size_t count = 0;
  // For length 256 the count is 2, written as 0x82 0x01 0x00.
  for (std::size_t v = length; v != 0; v >>= 8) ++count;
  out.push_back(static_cast<char>(0x80 | count));
  for (std::size_t i = count; i > 0; --i) out.push_back(static_cast<char>((length >> (8 * (i - 1))) & 0xFF));
}

void appendElement(std::string& out, uint8_t tag, std::string_view content) {
  out.push_back(static_cast<char>(tag));
  appendLength(out, content.size());
  out.append(content);
}

std::string integerContent(int64_t value) {
  std::string bytes;
  for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((value >> shift) & 0xFF));
  // Drop leading bytes that only repeat the sign of the next one.
  std::size_t skip = 0;
  // At least one byte always stays. Value 128 ends as 00 80, 0 as 00, and -1 as FF.
  while (skip + 1 < bytes.size()) {
    const auto a = static_cast<uint8_t>(bytes[skip]);
    const auto b = static_cast<uint8_t>(bytes[skip + 1]);
    if (!((a == 0x00 && b < 0x80) || (a == 0xFF && b >= 0x80))) break;
    ++skip;
  }
  return bytes.substr(skip);
}

}  // namespace

Result<DecodedMessage> DecodeKdcProxyMessagePrefix(std::string_view der) {
  auto sequence = readTagged(der, kTagSequence, "KDC-PROXY-MESSAGE");
  if (!sequence.ok()) return sequence.error();
  std::string_view rest = sequence->content;
  DecodedMessage out;
  // This covers the whole SEQUENCE, so the Prefix variant can ignore bytes that follow it.
  out.size = sequence->size;

  auto kerb = readExplicit(rest, kTagContext0, kTagOctetString, "kerb-message");
  if (!kerb.ok()) return kerb.error();
  out.message.KerbMessage.assign(kerb->content);
  rest.remove_prefix(kerb->size);

  // Optional fields are recognised only in the order [1] then [2]. A [1] after [2], or any other
  // tag, reaches the trailing-element error.
  if (!rest.empty() && static_cast<uint8_t>(rest[0]) == kTagContext1) {
    auto realm = readExplicit(rest, kTagContext1, kTagGeneralString, "target-domain");
    if (!realm.ok()) return realm.error();
    out.message.TargetDomain.emplace(realm->content);
    rest.remove_prefix(realm->size);
  }
  if (!rest.empty() && static_cast<uint8_t>(rest[0]) == kTagContext2) {
    auto hint = readExplicit(rest, kTagContext2, kTagInteger, "dclocator-hint");
    if (!hint.ok()) return hint.error();
    auto value = parseInteger(hint->content);
    if (!value.ok()) return value.error();
    out.message.DclocatorHint = *value;
    rest.remove_prefix(hint->size);
  }
  if (!rest.empty()) {
    return Errorf("KDC-PROXY-MESSAGE: unexpected element with tag 0x{:02X} after the fields",
                  static_cast<uint8_t>(rest[0]));
  }
  return out;
}

Result<KdcProxyMessage> DecodeKdcProxyMessage(std::string_view der) {
  auto decoded = DecodeKdcProxyMessagePrefix(der);
  if (!decoded.ok()) return decoded.error();
  // Anything beyond the SEQUENCE, even zero padding, is refused here.
  if (decoded->size != der.size()) {
    return Errorf("KDC-PROXY-MESSAGE: {} trailing bytes after the structure", der.size() - decoded->size);
  }
  return std::move(decoded->message);
}

std::optional<std::string_view> WithoutTcpLengthPrefix(std::string_view kerbMessage) {
  if (kerbMessage.size() < 4) return std::nullopt;
  const uint32_t length = boost::endian::load_big_u32(reinterpret_cast<const unsigned char*>(kerbMessage.data()));
  // The prefix must equal the remaining size exactly. 00 00 00 05 followed by 5 bytes qualifies;
  // anything else is taken as unprefixed.
  if (length != kerbMessage.size() - 4) return std::nullopt;
  return kerbMessage.substr(4);
}

std::string WithTcpLengthPrefix(std::string_view message) {
  std::string out(4, '\0');
  boost::endian::store_big_u32(reinterpret_cast<unsigned char*>(out.data()), static_cast<uint32_t>(message.size()));
  return out.append(message);
}

Result<std::string> EncodeKdcProxyMessage(const KdcProxyMessage& message) {
  // Each element's content is at most the message's size plus a few header bytes.
  const std::size_t realmSize = message.TargetDomain ? message.TargetDomain->size() : 0;
  // The six headers here are at most 5 bytes each and the integer at most 8, so 64 covers them.
  if (message.KerbMessage.size() + realmSize + 64 > kMaxElementLength) {
    return Errorf("KDC-PROXY-MESSAGE of {} bytes exceeds {} bytes", message.KerbMessage.size() + realmSize,
                  kMaxElementLength);
  }
  std::string fields;
  std::string inner;
  appendElement(inner, kTagOctetString, message.KerbMessage);
  // The same inner buffer is reused for each field after its bytes have been copied into fields.
  appendElement(fields, kTagContext0, inner);
  if (message.TargetDomain) {
    inner.clear();
    appendElement(inner, kTagGeneralString, *message.TargetDomain);
    appendElement(fields, kTagContext1, inner);
  }
  if (message.DclocatorHint) {
    inner.clear();
    appendElement(inner, kTagInteger, integerContent(*message.DclocatorHint));
    appendElement(fields, kTagContext2, inner);
  }
  std::string out;
  // The SEQUENCE is written last because its length is the total size of all the fields.
  appendElement(out, kTagSequence, fields);
  return out;
}

}  // namespace corvane::kdcproxy
