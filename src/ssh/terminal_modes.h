#pragma once
// The encoded terminal modes of a "pty-req" (RFC 4254 section 8): opcode bytes, each but
// the ending 0 followed by a 32-bit big-endian value. Pure: no I/O, no logging.

#include <cstdint>
#include <map>
#include <span>

namespace corvane::ssh {

struct TerminalModes {
  std::map<uint8_t, uint32_t> modes;
  // An opcode arrived without its full 4-byte value; parsing stopped there.
  bool truncated = false;
};

// Parses up to the 0 opcode or the end of data; a later opcode replaces an earlier value.
TerminalModes ParseTerminalModes(std::span<const uint8_t> data);

}  // namespace corvane::ssh
