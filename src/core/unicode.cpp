/*
 * Decodes and encodes UTF-8 one character at a time, and classifies and lower-cases characters;
 * LowerUnicode chains NextRune, SimpleLower and EncodeRune over a whole string. Decoding never
 * fails: each malformed sequence costs one byte and yields U+FFFD, so callers always make
 * progress. Lower-casing searches a table of runs sorted by start, and letter classification uses
 * the platform's wide-character classes.
 */
#include "core/unicode.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>

#include "core/unicode_lower_table.h"

namespace corvane {

// Requires pos < text.size(): text[pos] is read without a bounds check.
char32_t NextRune(std::string_view text, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  int length = 0;
  char32_t rune = 0;
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  // Lead bytes 0xc0 and 0xc1 fall to the invalid branch, since they could only begin an overlong
  // two-byte form of an ASCII character.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    rune = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    rune = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    rune = lead & 0x07;
  } else {
    ++pos;
    return U'\uFFFD';
  }
  // A sequence cut off by the end of text consumes only its lead byte, so the bytes after it are
  // decoded afresh.
  if (pos + length > text.size()) {
    ++pos;
    return U'\uFFFD';
  }
  for (int i = 1; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[pos + i]);
    if ((c & 0xc0) != 0x80) {
      ++pos;
      return U'\uFFFD';
    }
    // Each continuation byte adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, 'é'.
    rune = (rune << 6) | (c & 0x3f);
  }
  // Indexed by length, it rejects overlong forms (E0 80 80 decodes to 0, below 0x800); the next
  // checks reject values past U+10FFFF (F4 90 80 80 gives 0x110000) and UTF-16 surrogates.
  static constexpr std::array<char32_t, 5> kMin = {0, 0, 0x80, 0x800, 0x10000};
  if (rune < kMin[length] || rune > 0x10ffff || (rune >= 0xd800 && rune <= 0xdfff)) {
    ++pos;
    return U'\uFFFD';
  }
  pos += length;
  return rune;
}

// The length follows the value's size: 0xE9 becomes 0xC0 | 0x03 = C3, then 0x80 | 0x29 = A9.
std::string EncodeRune(char32_t rune) {
  std::string out;
  if (rune < 0x80) {
    out += static_cast<char>(rune);
  } else if (rune < 0x800) {
    out += static_cast<char>(0xc0 | (rune >> 6));
    out += static_cast<char>(0x80 | (rune & 0x3f));
  } else if (rune < 0x10000) {
    out += static_cast<char>(0xe0 | (rune >> 12));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (rune & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (rune >> 18));
    out += static_cast<char>(0x80 | ((rune >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((rune >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (rune & 0x3f));
  }
  return out;
}

bool IsUnicodeLetterOrDigit(char32_t rune) {
  if (rune < 0x80) {
    return (rune >= 'a' && rune <= 'z') || (rune >= 'A' && rune <= 'Z') || (rune >= '0' && rune <= '9');
  }
  // An invalid byte decodes to U+FFFD, so this keeps it from ever counting as a letter.
  if (rune == U'\uFFFD') return false;
#if defined(_WIN32)
  // The C runtime classifies the Basic Multilingual Plane by Unicode categories.
  return rune <= 0xffff && iswalnum(static_cast<wint_t>(rune)) != 0;
#else
  // glibc's C.UTF-8 locale carries the Unicode character classes; other scripts' digits
  // are in its alphabetic class. Made once, never freed: it is shared by all threads.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  // If the locale cannot be created, every non-ASCII character is reported as neither letter nor
  // digit.
  return utf8 != static_cast<locale_t>(nullptr) && iswalnum_l(static_cast<wint_t>(rune), utf8) != 0;
#endif
}

char32_t SimpleLower(char32_t rune) {
  if (rune < 0x80) return rune >= 'A' && rune <= 'Z' ? rune + 32 : rune;
  const auto& runs = unicode_tables::kLowerRuns;
  // The last run that starts at or before rune.
  auto after = std::upper_bound(runs.begin(), runs.end(), rune,
                                [](char32_t r, const unicode_tables::LowerRun& run) { return r < run.lo; });
  // No run starts at or below rune, so it has no mapping.
  if (after == runs.begin()) return rune;
  const auto& run = *(after - 1);
  // A run maps every stride-th character from lo to hi: with lo 0x100, stride 2 and delta 1, 0x102
  // maps to 0x103 while 0x101 is left unchanged.
  if (rune > run.hi || (rune - run.lo) % run.stride != 0) return rune;
  // Widened so that a negative delta is applied without unsigned wrap-around.
  return static_cast<char32_t>(static_cast<int64_t>(rune) + run.delta);
}

std::string LowerUnicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // NextRune always advances pos by at least one, so the loop ends; the output can be longer than
  // text, since each invalid byte becomes the three bytes of U+FFFD.
  for (std::size_t pos = 0; pos < text.size();) out += EncodeRune(SimpleLower(NextRune(text, pos)));
  return out;
}

}  // namespace corvane
