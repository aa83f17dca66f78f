/*
 * Checks the parser of an SSH terminal-modes blob: each entry is one opcode byte followed by a
 * four-byte big-endian value, read until opcode 0 or the end of the data, and a later value for
 * the same opcode replaces the earlier one.
 */
#include "ssh/terminal_modes.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::ssh {
namespace {

TEST(TerminalModes, ParsesTable) {
  using Bytes = std::vector<uint8_t>;
  using Modes = std::map<uint8_t, uint32_t>;
  const struct {
    const char* name;
    Bytes data;
    Modes want;
    bool truncated;
  } cases[] = {
      {"empty", {}, {}, false},
      {"only the end", {0}, {}, false},
      {"two modes", {1, 0, 0, 0, 3, 53, 0, 0, 0, 1, 0}, {{1, 3}, {53, 1}}, false},
      {"big-endian value", {128, 0x00, 0x01, 0xC2, 0x00, 0}, {{128, 115200}}, false},
      {"no end opcode", {3, 0, 0, 0, 0x7F}, {{3, 0x7F}}, false},
      {"stops at the end opcode", {1, 0, 0, 0, 3, 0, 2, 0, 0, 0, 9}, {{1, 3}}, false},
      {"later value replaces", {1, 0, 0, 0, 3, 1, 0, 0, 0, 4, 0}, {{1, 4}}, false},
      {"trailing opcode without value", {1, 0, 0, 0, 3, 2}, {{1, 3}}, true},
      {"short value", {1, 0, 0}, {}, true},
  };
  for (const auto& c : cases) {
    // For example, 0x00 0x01 0xC2 0x00 reads as 0x0001C200, which is 115200. Truncated is set only
    // when an opcode lacks its four value bytes, and entries before it are kept, so {1, 0, 0, 0,
    // 3, 2} yields {1: 3}.
    const TerminalModes parsed = ParseTerminalModes(c.data);
    EXPECT_EQ(parsed.modes, c.want) << c.name;
    EXPECT_EQ(parsed.truncated, c.truncated) << c.name;
  }
}

}  // namespace
}  // namespace corvane::ssh
