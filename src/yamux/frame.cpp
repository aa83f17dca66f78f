#include "yamux/frame.h"

namespace corvane::yamux {

namespace {

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t get32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

void EncodeHeader(const Header& header, uint8_t* out) {
  out[0] = header.version;
  out[1] = header.type;
  put16(out + 2, header.flags);
  put32(out + 4, header.streamId);
  put32(out + 8, header.length);
}

Header DecodeHeader(const uint8_t* in) { return Header{in[0], in[1], get16(in + 2), get32(in + 4), get32(in + 8)}; }

}  // namespace corvane::yamux
