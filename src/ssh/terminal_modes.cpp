/*
 * Decodes pty-req mode bytes into an opcode-to-value map, stopping at opcode 0 or the end of the
 * data.
 */
#include "ssh/terminal_modes.h"

#include <boost/endian/conversion.hpp>

namespace corvane::ssh {

TerminalModes ParseTerminalModes(std::span<const uint8_t> data) {
  TerminalModes result;
  std::size_t at = 0;
  while (at < data.size()) {
    const uint8_t opcode = data[at++];
    if (opcode == 0) break;
    // When fewer than 4 bytes remain, the partial value is dropped.
    if (data.size() - at < 4) {
      result.truncated = true;
      break;
    }
    const uint32_t value = boost::endian::load_big_u32(data.data() + at);
    at += 4;
    result.modes[opcode] = value;
  }
  return result;
}

}  // namespace corvane::ssh
