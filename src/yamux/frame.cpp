/*
 * Writes and reads the 12-byte frame header at fixed offsets, with its 16- and 32-bit fields in
 * big-endian order.
 */
#include "yamux/frame.h"

#include <boost/endian/conversion.hpp>

namespace corvane::yamux {

void EncodeHeader(const Header& header, uint8_t* out) {
  out[0] = header.version;
  out[1] = header.type;
  boost::endian::store_big_u16(out + 2, header.flags);
  boost::endian::store_big_u32(out + 4, header.streamId);
  boost::endian::store_big_u32(out + 8, header.length);
}

// No checks here: the caller must supply 12 readable bytes and reject bad versions or types.
Header DecodeHeader(const uint8_t* in) {
  return Header{in[0], in[1], boost::endian::load_big_u16(in + 2), boost::endian::load_big_u32(in + 4),
                boost::endian::load_big_u32(in + 8)};
}

}  // namespace corvane::yamux
