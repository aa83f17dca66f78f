#pragma once
// The 12-byte frame header: version, type, flags, stream ID, length (big-endian).

#include <cstddef>
#include <cstdint>

namespace corvane::yamux {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr uint8_t kProtoVersion = 0;

enum class FrameType : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };

enum Flag : uint16_t { kSyn = 0x1, kAck = 0x2, kFin = 0x4, kRst = 0x8 };

enum class GoAwayCode : uint32_t { kNormal = 0, kProtocolError = 1, kInternalError = 2 };

struct Header {
  uint8_t version = kProtoVersion;
  uint8_t type = 0;  // raw: values above 3 are the decoder's caller's to refuse
  uint16_t flags = 0;
  uint32_t streamId = 0;
  uint32_t length = 0;
};

void EncodeHeader(const Header& header, uint8_t* out);
Header DecodeHeader(const uint8_t* in);

}  // namespace corvane::yamux
