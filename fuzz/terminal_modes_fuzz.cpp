// Fuzz target: arbitrary bytes as the encoded terminal modes of a "pty-req". Besides
// crashes, checks what the parser promises: every stored mode has a non-zero opcode, at
// most one mode per 5 input bytes, and a truncated list is one whose last opcode lacks
// its 4-byte value.

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_check.h"
#include "ssh/terminal_modes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using corvane::fuzz::Check;
  const corvane::ssh::TerminalModes parsed = corvane::ssh::ParseTerminalModes(std::span<const uint8_t>(data, size));
  Check(!parsed.modes.contains(0), "the end opcode stored as a mode");
  Check(parsed.modes.size() * 5 <= size, "more modes than the input holds");
  if (parsed.truncated) Check(size > 0 && size % 5 != 0, "truncation claimed on a whole number of entries");
  return 0;
}
