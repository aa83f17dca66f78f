#include "logger/line_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>

#include "core/unicode.h"

namespace corvane::logger {

namespace {

// The repository root as this file was compiled, found from this file's own path
// (".../src/logger/line_format.cpp"); empty when the compiler was given relative paths.
std::optional<std::string_view> repositoryRoot() {
  static const std::optional<std::string_view> root = []() -> std::optional<std::string_view> {
    const std::string_view self = std::source_location::current().file_name();
    const size_t at = self.rfind("src/logger/");
    if (at == std::string_view::npos) return std::nullopt;
    return self.substr(0, at);
  }();
  return root;
}

bool isPrintableASCII(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// Characters that would end a line or steer a terminal: the C0 and C1 controls, DEL, and
// the Unicode line and paragraph separators.
bool isControlOrBreak(char32_t rune) {
  return rune < 0x20 || (rune >= 0x7f && rune <= 0x9f) || rune == 0x2028 || rune == 0x2029;
}

// The message with every control character and line break written as an escape ("\n",
// "\x1b", "\u0085") and every byte that is not UTF-8 as "\xNN": text from outside (a
// session name, a peer's error) can then neither start a forged line nor hide one.
std::string escaped(std::string_view message) {
  std::string out;
  out.reserve(message.size() + 16);
  std::size_t pos = 0;
  while (pos < message.size()) {
    const std::size_t start = pos;
    const char32_t rune = NextRune(message, pos);
    const bool invalid = rune == U'\uFFFD' && pos - start == 1;
    if (!invalid && !isControlOrBreak(rune)) {
      out.append(message.substr(start, pos - start));
    } else if (rune == '\n') {
      out += "\\n";
    } else if (rune == '\r') {
      out += "\\r";
    } else if (rune == '\t') {
      out += "\\t";
    } else if (invalid || rune < 0x80) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(message[start]));
    } else {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<uint32_t>(rune));
    }
  }
  return out;
}

}  // namespace

std::string_view LevelWord(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

std::string FormatLine(const Time& now, Level level, std::string_view location, std::string_view message) {
  std::string escapedMessage;
  if (!isPrintableASCII(message)) {
    escapedMessage = escaped(message);
    message = escapedMessage;
  }
  if (!location.empty()) {
    return fmt::format("{} [{}] [{}] {}", FormatRFC3339(now), LevelWord(level), location, message);
  }
  return fmt::format("{} [{}] {}", FormatRFC3339(now), LevelWord(level), message);
}

std::string LocationText(const std::source_location& loc) {
  std::string_view file = loc.file_name();
  if (file.empty() || loc.line() == 0) return {};
  const std::optional<std::string_view> root = repositoryRoot();
  if (root && file.starts_with(*root)) {
    file.remove_prefix(root->size());
    if (file.starts_with("src/")) file.remove_prefix(4);
  }
  return fmt::format("{}:{}", file, loc.line());
}

std::string LogFileName(std::string_view componentName, const Time& now) {
  return fmt::format("{}_{}.log", componentName, FormatDate(now));
}

}  // namespace corvane::logger
