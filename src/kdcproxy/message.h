#pragma once
// KDC-PROXY-MESSAGE (MS-KKDCP), the DER structure a KKDCP request and reply carry:
//
//   KDC-PROXY-MESSAGE ::= SEQUENCE {
//     kerb-message    [0] OCTET STRING,
//     target-domain   [1] KERB-REALM (GeneralString) OPTIONAL,
//     dclocator-hint  [2] INTEGER OPTIONAL }
//
// Pure functions over bytes, no I/O. Decoding is strict DER: definite lengths in their
// shortest form, primitive OCTET STRING and GeneralString, minimal INTEGER, the fields in
// order, and nothing inside an element beyond what it declares.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace corvane::kdcproxy {

// The largest element length the decoder accepts (well beyond any request body or reply).
inline constexpr std::size_t kMaxElementLength = std::size_t{1} << 24;

struct KdcProxyMessage {
  std::string KerbMessage;                  // without the 4-byte TCP length prefix
  std::optional<std::string> TargetDomain;  // the realm
  std::optional<int64_t> DclocatorHint;     // read and ignored
};

struct DecodedMessage {
  KdcProxyMessage message;
  std::size_t size = 0;  // bytes of input the structure took
};

// Decodes the structure at the start of der; bytes after it are left to the caller.
Result<DecodedMessage> DecodeKdcProxyMessagePrefix(std::string_view der);
// Decodes der, which must hold the structure and nothing after it.
Result<KdcProxyMessage> DecodeKdcProxyMessage(std::string_view der);

// The DER form of message; fails only for an element beyond kMaxElementLength.
Result<std::string> EncodeKdcProxyMessage(const KdcProxyMessage& message);

// Kerberos clients (MIT, Windows) send the kerb-message with the 4-byte big-endian TCP
// length in front and expect the reply so; other senders leave it out. A Kerberos message
// begins with an application tag (0x6X), never with a length this small, so the two
// cannot be confused: the message without its prefix when kerbMessage has one that
// matches its size, otherwise nothing.
std::optional<std::string_view> WithoutTcpLengthPrefix(std::string_view kerbMessage);
// message with its 4-byte big-endian length in front.
std::string WithTcpLengthPrefix(std::string_view message);

}  // namespace corvane::kdcproxy
