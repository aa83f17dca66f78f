#pragma once
// The auxiliary stream header: a session stream that asks for a side service (the
// Kerberos KDC proxy) starts with it instead of the operator's bytes. The format is
// shared with the jump proxy:
//
//   "CAUX" | type (1 byte) | host length (2, big-endian, 0..253) | host | port (2)

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/stream.h"

namespace corvane::forwarding {

inline constexpr std::string_view kAuxiliaryMagic = "CAUX";
inline constexpr uint8_t kStreamTypeKKDCP = 1;
inline constexpr std::size_t kMaxAuxiliaryHost = 253;

struct Header {
  uint8_t StreamType = 0;
  std::string Host;
  uint16_t Port = 0;
};

// The header's bytes, magic first.
std::string EncodeHeader(const Header& header);

// Reads the rest of a header from a stream positioned after the magic.
Awaitable<Result<Header>> DecodeHeader(Stream& stream);

struct Classified {
  std::optional<Header> header;
  Stream stream;  // the stream to use from now on
};

// Peeks at the first four bytes (waiting at most peekLimit). With the magic, the rest of
// the header is decoded (waiting at most peekLimit again) and the stream continues after
// it; otherwise every byte read is replayed. A header that cannot be decoded in time or
// at all yields no header, its bytes consumed.
Awaitable<Classified> IsAuxiliaryStream(Stream stream, std::chrono::nanoseconds peekLimit = std::chrono::seconds(1));

}  // namespace corvane::forwarding
