/*
 * Reads JSON fields the way Go's decoder does. ParseObject turns text into an object. Each Read
 * function copies one member; an absent or null member changes nothing, and a wrong kind is an
 * error naming the key. RawMember scans the text itself to return a member's exact bytes. Its
 * scanners track only quotes, escapes and bracket depth, so they rely on the text already being
 * valid JSON.
 */
#include "json/read.h"

#include <boost/json/parse.hpp>
#include <cmath>
#include <limits>

namespace corvane::json {

namespace {

// All three numeric kinds report as "number", as Go's messages do.
std::string_view kindWord(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

Error typeError(const boost::json::value& value, std::string_view key, std::string_view want) {
  return Errorf("json: cannot unmarshal {} into field \"{}\" of type {}", kindWord(value), key, want);
}

Error rangeError(const boost::json::value& value, std::string_view key, std::string_view want) {
  std::string number;
  // The number prints in whichever kind Boost.JSON parsed it into; only numeric values reach here.
  if (value.is_double()) {
    number = fmt::format("{}", value.get_double());
  } else if (value.is_int64()) {
    number = fmt::format("{}", value.get_int64());
  } else {
    number = fmt::format("{}", value.get_uint64());
  }
  return Errorf("json: cannot unmarshal number {} into field \"{}\" of type {}", number, key, want);
}

// The member's value, or null when it is absent or null (nothing to read).
const boost::json::value* present(const boost::json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  // Folding null into absence is what lets a null field leave the output untouched.
  return value == nullptr || value->is_null() ? nullptr : value;
}

// Skips white space from pos.
std::size_t skipSpace(std::string_view text, std::size_t pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) ++pos;
  return pos;
}

// text[pos] is the opening quote of a string; returns the position after its closing one.
std::size_t skipString(std::string_view text, std::size_t pos) {
  // A backslash skips the next character, so an escaped quote does not end the string; with no
  // closing quote, the end of text is returned.
  for (++pos; pos < text.size(); ++pos) {
    if (text[pos] == '\\') {
      ++pos;
    } else if (text[pos] == '"') {
      return pos + 1;
    }
  }
  return pos;
}

// Returns the position after the value that starts at pos.
std::size_t skipValue(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return pos;
  if (text[pos] == '"') return skipString(text, pos);
  if (text[pos] == '{' || text[pos] == '[') {
    // Brackets of both kinds share one depth count, and strings are skipped whole so brackets
    // inside them do not count. For [1,{"a":"]"}] the depth goes 1, 2, back to 1 at the brace,
    // then 0 at the last bracket, which returns just past it.
    int depth = 0;
    while (pos < text.size()) {
      const char c = text[pos];
      if (c == '"') {
        pos = skipString(text, pos);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') --depth;
      ++pos;
      if (depth == 0) return pos;
    }
    return pos;
  }
  // A literal or a number: runs up to the next delimiter.
  while (pos < text.size() && text[pos] != ',' && text[pos] != '}' && text[pos] != ']' && text[pos] != ' ' &&
         text[pos] != '\t' && text[pos] != '\n' && text[pos] != '\r') {
    ++pos;
  }
  return pos;
}

bool keyEquals(std::string_view quoted, std::string_view key) {
  // quoted still has its quotes. Without escapes the inner bytes compare directly; otherwise the
  // string is decoded as JSON, so an escaped spelling of the key still matches.
  const std::string_view inner = quoted.substr(1, quoted.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner == key;
  boost::system::error_code ec;
  auto decoded = boost::json::parse(quoted, ec);
  return !ec && decoded.is_string() && decoded.get_string() == key;
}

}  // namespace

Result<boost::json::object> ParseObject(std::string_view text) {
  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec);
  if (ec) return Errorf("invalid JSON: {}", ec.message());
  // Null gives an empty object, so every later read finds nothing and keeps its defaults.
  if (value.is_null()) return boost::json::object();
  if (!value.is_object()) return Errorf("json: cannot unmarshal {} into an object", kindWord(value));
  return std::move(value.get_object());
}

Error ReadString(const boost::json::object& object, std::string_view key, std::string& out) {
  const auto* value = present(object, key);
  if (value == nullptr) return {};
  if (!value->is_string()) return typeError(*value, key, "string");
  out = value->get_string();
  return {};
}

Error ReadBool(const boost::json::object& object, std::string_view key, bool& out) {
  const auto* value = present(object, key);
  if (value == nullptr) return {};
  if (!value->is_bool()) return typeError(*value, key, "bool");
  out = value->get_bool();
  return {};
}

Error ReadInt64(const boost::json::object& object, std::string_view key, int64_t& out) {
  const auto* value = present(object, key);
  if (value == nullptr) return {};
  if (value->is_int64()) {
    out = value->get_int64();
    return {};
  }
  // An integer above the int64 range parses as uint64, and 1.5 or 1e3 parse as double; both are
  // range errors, while strings or bools are type errors.
  if (value->is_uint64() || value->is_double()) return rangeError(*value, key, "int64");
  return typeError(*value, key, "int64");
}

Error ReadUint64(const boost::json::object& object, std::string_view key, uint64_t& out) {
  const auto* value = present(object, key);
  if (value == nullptr) return {};
  if (value->is_uint64()) {
    out = value->get_uint64();
    return {};
  }
  // A non-negative integer fits whatever kind it parsed as; -1 stays int64 and becomes the range
  // error below.
  if (value->is_int64() && value->get_int64() >= 0) {
    out = static_cast<uint64_t>(value->get_int64());
    return {};
  }
  if (value->is_int64() || value->is_double()) return rangeError(*value, key, "uint64");
  return typeError(*value, key, "uint64");
}

Error ReadDouble(const boost::json::object& object, std::string_view key, double& out) {
  const auto* value = present(object, key);
  if (value == nullptr) return {};
  if (!value->is_number()) return typeError(*value, key, "float64");
  // Boost.JSON reads a number too large for a double as infinity (Go refuses it), and
  // one like 0e400 as NaN: neither is a number a message can mean.
  const double number = value->to_number<double>();
  if (!std::isfinite(number)) return rangeError(*value, key, "float64");
  out = number;
  return {};
}

Error ReadStringArray(const boost::json::object& object, std::string_view key, std::vector<std::string>& out) {
  const auto* value = present(object, key);
  if (value == nullptr) return {};
  if (!value->is_array()) return typeError(*value, key, "[]string");
  // Elements collect in a temporary, so a bad element leaves out unchanged.
  std::vector<std::string> items;
  items.reserve(value->get_array().size());
  for (const auto& item : value->get_array()) {
    if (!item.is_string()) return typeError(item, key, "string");
    items.emplace_back(item.get_string());
  }
  out = std::move(items);
  return {};
}

Error ReadTime(const boost::json::object& object, std::string_view key, Time& out) {
  const auto* value = present(object, key);
  if (value == nullptr) return {};
  if (!value->is_string()) return typeError(*value, key, "time");
  auto parsed = ParseRFC3339(value->get_string());
  if (!parsed) return Wrapf(parsed.error(), "json: field \"{}\"", key);
  out = *parsed;
  return {};
}

bool RawMember(std::string_view text, std::string_view key, std::string_view& out) {
  // Only top-level members are matched; nested values are skipped whole, so a key inside another
  // member never matches.
  std::size_t pos = skipSpace(text, 0);
  if (pos >= text.size() || text[pos] != '{') return false;
  bool found = false;
  pos = skipSpace(text, pos + 1);
  while (pos < text.size() && text[pos] == '"') {
    const std::size_t keyEnd = skipString(text, pos);
    const bool match = keyEquals(text.substr(pos, keyEnd - pos), key);
    pos = skipSpace(text, keyEnd);
    if (pos >= text.size() || text[pos] != ':') return found;
    const std::size_t valueStart = skipSpace(text, pos + 1);
    const std::size_t valueEnd = skipValue(text, valueStart);
    // A later duplicate overwrites out, which gives the last-one-wins rule; the scan always runs
    // to the end.
    if (match) {
      out = text.substr(valueStart, valueEnd - valueStart);
      found = true;
    }
    pos = skipSpace(text, valueEnd);
    // After the last member the closing brace stops the loop, since it is not a quote.
    if (pos < text.size() && text[pos] == ',') pos = skipSpace(text, pos + 1);
  }
  return found;
}

}  // namespace corvane::json
