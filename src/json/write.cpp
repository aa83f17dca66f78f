/*
 * Turns boost::json values into compact JSON text and decides which values count as empty.
 * Serialize walks the value recursively through serializeInto, which appends to one growing string
 * and stops at the first non-finite double. Every string and object key goes through AppendQuoted.
 * AppendQuoted escapes ASCII quotes, backslashes and control bytes, and checks each multi-byte
 * sequence with decodeRune before copying it. Object members come out in the order the object
 * stores them.
 */
#include "json/write.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>

namespace corvane::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at the start of text, or 0 when it is invalid
// (overlong forms, surrogates and code points above U+10FFFF are invalid). Sets rune.
std::size_t decodeRune(std::string_view text, uint32_t& rune) {
  const auto byte = [&](std::size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t b0 = byte(0);
  std::size_t size = 0;
  uint32_t min = 0;
  // Lead bytes 0xC0, 0xC1 and 0xF5..0xFF fall to the else branch and are rejected. For "é" (C3
  // A9): size 2, rune = C3 & 1F = 0x03, then (0x03 << 6) | (A9 & 3F) = 0xE9, which is at least
  // 0x80, so 2 is returned.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2, rune = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3, rune = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of text is invalid, so the loop below never reads past the view.
  if (text.size() < size) return 0;
  for (std::size_t i = 1; i < size; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  // min rejects overlong forms: E0 80 80 decodes to 0, which is below 0x800, so 0 is returned.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return size;
}

// Appends value's text to out. On error out keeps a partial text, which Serialize drops by
// returning only the error.
Error serializeInto(std::string& out, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      out += "null";
      return {};
    case boost::json::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      return {};
    case boost::json::kind::int64:
      fmt::format_to(std::back_inserter(out), "{}", value.get_int64());
      return {};
    case boost::json::kind::uint64:
      fmt::format_to(std::back_inserter(out), "{}", value.get_uint64());
      return {};
    case boost::json::kind::double_: {
      const double d = value.get_double();
      // NaN and the infinities have no JSON form, so the whole serialization fails, even when the
      // number is deep inside.
      if (!std::isfinite(d)) return Errorf("json: unsupported value: {}", d);
      fmt::format_to(std::back_inserter(out), "{}", d);
      return {};
    }
    case boost::json::kind::string:
      AppendQuoted(out, value.get_string());
      return {};
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value.get_array()) {
        if (!first) out += ',';
        first = false;
        // A failure inside an array or object propagates up at once, and the remaining items are
        // not written.
        if (auto err = serializeInto(out, item)) return err;
      }
      out += ']';
      return {};
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& member : value.get_object()) {
        if (!first) out += ',';
        first = false;
        AppendQuoted(out, member.key());
        out += ':';
        if (auto err = serializeInto(out, member.value())) return err;
      }
      out += '}';
      return {};
    }
  }
  // Reached only for a kind outside the listed enumerators, and then nothing is written.
  return {};
}

}  // namespace

// The double test uses ==, so -0.0 also counts as empty while NaN does not.
bool IsEmpty(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return true;
    case boost::json::kind::bool_:
      return !value.get_bool();
    case boost::json::kind::int64:
      return value.get_int64() == 0;
    case boost::json::kind::uint64:
      return value.get_uint64() == 0;
    case boost::json::kind::double_:
      return value.get_double() == 0;
    case boost::json::kind::string:
      return value.get_string().empty();
    case boost::json::kind::array:
      return value.get_array().empty();
    case boost::json::kind::object:
      return value.get_object().empty();
  }
  return false;
}

// When value is empty and key already exists, the existing member stays unchanged; it is not
// removed.
void PutOmitEmpty(boost::json::object& object, std::string_view key, boost::json::value value) {
  if (!IsEmpty(value)) object[key] = std::move(value);
}

Result<std::string> Serialize(const boost::json::value& value) {
  std::string out;
  if (auto err = serializeInto(out, value)) return err;
  return out;
}

// ASCII is handled one byte at a time and other bytes one sequence at a time. Each step advances i
// by at least one, so the loop always ends.
void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    uint32_t rune = 0;
    // substr(i) shows decodeRune only the rest of the text, so its size check catches a sequence
    // truncated at the end.
    const std::size_t size = decodeRune(text.substr(i), rune);
    if (size == 0) {
      // A three-byte sequence cut after two bytes yields two replacements. The lead fails the size
      // check, and the continuation byte that follows fails as a lead.
      out += "\\ufffd";  // one replacement per invalid byte
      ++i;
    } else if (rune == 0x2028 || rune == 0x2029) {
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += size;
    } else {
      // Valid sequences are copied as their original bytes, unescaped.
      out.append(text.substr(i, size));
      i += size;
    }
  }
  out += '"';
}

}  // namespace corvane::json
