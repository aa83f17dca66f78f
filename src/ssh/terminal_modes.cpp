#include "ssh/terminal_modes.h"

namespace corvane::ssh {

TerminalModes ParseTerminalModes(std::span<const uint8_t> data) {
  TerminalModes result;
  std::size_t at = 0;
  while (at < data.size()) {
    const uint8_t opcode = data[at++];
    if (opcode == 0) break;
    if (data.size() - at < 4) {
      result.truncated = true;
      break;
    }
    const uint32_t value = (uint32_t{data[at]} << 24) | (uint32_t{data[at + 1]} << 16) | (uint32_t{data[at + 2]} << 8) |
                           uint32_t{data[at + 3]};
    at += 4;
    result.modes[opcode] = value;
  }
  return result;
}

}  // namespace corvane::ssh
