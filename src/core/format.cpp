/*
 * Text helpers. FormatDuration builds its output right to left, prepending fraction digits first
 * and then whole units. Quote walks text one UTF-8 sequence at a time, escaping byte by byte what
 * decodeRune rejects and by code point what isPrintableRune rejects. JoinHostPort and
 * SplitHostPort add and strip brackets around hosts that contain colons.
 */
#include "core/format.h"

#include <algorithm>

namespace corvane {

namespace {

// Writes the fraction v / 10^prec without trailing zeros (and without the point when the
// fraction is zero) in front of out; returns v / 10^prec.
uint64_t prependFraction(std::string& out, uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  // Takes prec digits from the low end of v, dropping zeros until the first non-zero digit, which
  // trims trailing zeros. For example, v=1500 with prec=3 yields digits 0, 0, 5, gives ".5" and
  // returns 1, so the caller writes "1.5".
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) frac.insert(frac.begin(), digit);
    v /= 10;
  }
  if (print) out.insert(0, "." + frac);
  return v;
}

void prependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

bool isPrintableRune(uint32_t r) {
  // C0 and C1 control codes and DEL are never printable.
  if (r < 0x20 || r == 0x7f) return false;
  if (r >= 0x80 && r <= 0x9f) return false;
  // Beyond the private-use range, a fixed list of single code points is also treated as
  // non-printing.
  switch (r) {
    case 0xad:
    case 0x2028:
    case 0x2029:
    case 0xfeff:
    case 0xfff9:
    case 0xfffa:
    case 0xfffb:
    case 0xfffe:
    case 0xffff:
      return false;
    default:
      return r < 0xe000 || r > 0xf8ff;  // private use
  }
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is invalid.
size_t decodeRune(std::string_view s, size_t i, uint32_t& rune) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len;
  uint32_t min;
  // An ASCII byte is a whole sequence by itself.
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  // The lead byte's high bits give the length, and min is the smallest value that length may
  // encode; a result below min is an overlong form and is rejected.
  if ((b0 & 0xe0) == 0xc0) {
    len = 2;
    rune = b0 & 0x1f;
    min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3;
    rune = b0 & 0x0f;
    min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4;
    rune = b0 & 0x07;
    min = 0x10000;
  } else
    return 0;
  // A sequence cut off by the end of the text is invalid, so nothing is read past the end.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    rune = (rune << 6) | (b & 0x3f);
  }
  // Values above the Unicode range and surrogate halves are invalid too.
  if (rune < min || rune > 0x10ffff || (rune >= 0xd800 && rune <= 0xdfff)) return 0;
  return len;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  const bool neg = n < 0;
  // Negating through uint64_t keeps the minimum int64 value correct, because its magnitude, 2^63,
  // fits unsigned.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  // Below one second a single unit is used, with the fraction taken from the finer unit: 1500 ns
  // gets prec 3 in the µs branch and gives "1.5µs".
  if (u < 1'000'000'000ULL) {
    int prec;
    if (u == 0) return "0s";
    if (u < 1'000ULL) {
      prec = 0;
      out = "ns";
    } else if (u < 1'000'000ULL) {
      prec = 3;
      out = "\xC2\xB5s";  // µs
    } else {
      prec = 6;
      out = "ms";
    }
    u = prependFraction(out, u, prec);
    prependInt(out, u);
  } else {
    out = "s";
    // From one second up, nanoseconds become the fraction of a second, and then seconds, minutes
    // and hours are split off. For 3600 s: "0s", then u=60 gives "0m0s", then u=1 gives "1h0m0s".
    // Once a larger unit is present, the smaller ones are always printed, and hours are not split
    // further.
    u = prependFraction(out, u, 9);
    prependInt(out, u % 60);
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      prependInt(out, u % 60);
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        prependInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    uint32_t rune = 0;
    const size_t len = decodeRune(text, i, rune);
    // An invalid byte is escaped as \xNN and only that byte is consumed, so decoding resumes at
    // the next one.
    if (len == 0) {
      const auto b = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
      ++i;
      continue;
    }
    switch (rune) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (isPrintableRune(rune)) {
          // Printable characters are copied as their original bytes.
          out.append(text.substr(i, len));
        } else if (rune < 0x80) {
          out += "\\x";
          out.push_back(kHex[rune >> 4]);
          out.push_back(kHex[rune & 15]);
        } else if (rune < 0x10000) {
          out += fmt::format("\\u{:04x}", rune);
        } else {
          out += fmt::format("\\U{:08x}", rune);
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // Any colon in host is taken to mean IPv6, so the host is bracketed.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string JoinHostPort(std::string_view host, uint16_t port) { return JoinHostPort(host, std::to_string(port)); }

bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port) {
  // The split is at the last colon, so the port never contains one: "[::1]:80" gives host "::1"
  // and port "80".
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = hostport.substr(0, colon);
  // A bracketed host must end with "]", and both brackets are stripped.
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos || h.find(']') != std::string_view::npos) {
    return false;  // an IPv6 address must be bracketed
  }
  // A stray "[" left in the host makes the text malformed. An empty host or port is accepted, as
  // in ":80".
  if (h.find('[') != std::string_view::npos) return false;
  host.assign(h);
  port.assign(hostport.substr(colon + 1));
  return true;
}

}  // namespace corvane
