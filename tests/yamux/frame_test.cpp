/*
 * Checks the frame header codec: EncodeHeader writes each field most significant byte first, and
 * DecodeHeader gives back every field, including values with their top bits set.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "yamux/frame.h"

namespace corvane::yamux {
namespace {

TEST(YamuxFrame, EncodesBigEndianFields) {
  uint8_t out[kHeaderSize];
  EncodeHeader(Header{0, 1, kSyn | kAck, 0x01020304, 0x000C0000}, out);
  // Fields follow the Header's order, so stream id 0x01020304 becomes bytes 1, 2, 3, 4 and length
  // 0x000C0000 becomes 0, 0x0C, 0, 0.
  const uint8_t want[kHeaderSize] = {0, 1, 0, 3, 1, 2, 3, 4, 0, 0x0C, 0, 0};
  EXPECT_EQ(0, std::memcmp(out, want, kHeaderSize));
}

TEST(YamuxFrame, DecodeReversesEncode) {
  const Header in{0, 3, kRst | kFin, 0xFFFFFFFE, 0xDEADBEEF};
  uint8_t bytes[kHeaderSize];
  EncodeHeader(in, bytes);
  const Header out = DecodeHeader(bytes);
  EXPECT_EQ(out.version, in.version);
  EXPECT_EQ(out.type, in.type);
  EXPECT_EQ(out.flags, in.flags);
  EXPECT_EQ(out.streamId, in.streamId);
  EXPECT_EQ(out.length, in.length);
}

}  // namespace
}  // namespace corvane::yamux
