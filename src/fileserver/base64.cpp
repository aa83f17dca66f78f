/*
 * Converts between bytes and padded Base64: encoding emits four symbols per three bytes and pads
 * the final group, and decoding consumes four-symbol groups, skipping CR and LF anywhere and
 * reporting the index of the first offending byte.
 */
#include "fileserver/base64.h"

#include <array>
#include <cstdint>

namespace corvane::fileserver {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int8_t kInvalid = -1;

// Every byte value outside the 64-symbol alphabet, '=' included, maps to kInvalid.
constexpr std::array<int8_t, 256> makeDecodeTable() {
  std::array<int8_t, 256> table{};
  table.fill(kInvalid);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return table;
}
constexpr auto kDecodeTable = makeDecodeTable();

Error corrupt(std::size_t at) { return Errorf("illegal base64 data at input byte {}", at); }

bool skippable(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                       static_cast<uint8_t>(bytes[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two symbols and "==": "M" (0x4D) gives v = 0x4D0000, indices 19 and
  // 16, so "TQ==".
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::size_t pos = 0;
  while (true) {
    while (pos < text.size() && skippable(text[pos])) ++pos;
    // Input may end only between groups, so empty input, or input of line breaks only, decodes to
    // empty.
    if (pos == text.size()) return out;
    // One quantum: four symbols, the last one or two of which may be "=".
    const std::size_t start = pos;
    uint32_t v = 0;
    int symbols = 0;
    int padding = 0;
    while (symbols + padding < 4) {
      while (pos < text.size() && skippable(text[pos])) ++pos;
      // A group cut short is reported at the index where it began.
      if (pos == text.size()) return corrupt(start);
      const char c = text[pos];
      if (c == '=') {
        // "=" may appear only after two symbols, so every group yields at least one byte.
        if (symbols < 2) return corrupt(pos);
        ++padding;
      } else {
        const int8_t d = kDecodeTable[static_cast<uint8_t>(c)];
        if (d == kInvalid || padding > 0) return corrupt(pos);
        v = v << 6 | static_cast<uint32_t>(d);
        ++symbols;
      }
      ++pos;
    }
    // Shifts short groups back to 24 bits: "TQ==" gives (19 << 6 | 16) << 12 = 0x4D0000 and bytes
    // = 1, the byte 0x4D; "TR==" gives the same, since the leftover bits are dropped.
    v <<= 6 * padding;
    const int bytes = symbols - 1;
    out += static_cast<char>(v >> 16 & 0xFF);
    if (bytes > 1) out += static_cast<char>(v >> 8 & 0xFF);
    if (bytes > 2) out += static_cast<char>(v & 0xFF);
    if (padding > 0) {
      // Padding ends the data: only skippable characters may follow.
      while (pos < text.size() && skippable(text[pos])) ++pos;
      if (pos != text.size()) return corrupt(pos);
      return out;
    }
  }
}

}  // namespace corvane::fileserver
