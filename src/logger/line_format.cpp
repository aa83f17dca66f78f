#include "logger/line_format.h"

#include <fmt/format.h>

#include <optional>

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

}  // namespace

std::string_view levelWord(Level level) {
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

std::string formatLine(const Time& now, Level level, std::string_view location, std::string_view message) {
  if (!location.empty()) {
    return fmt::format("{} [{}] [{}] {}", FormatRFC3339(now), levelWord(level), location, message);
  }
  return fmt::format("{} [{}] {}", FormatRFC3339(now), levelWord(level), message);
}

std::string locationText(const std::source_location& loc) {
  std::string_view file = loc.file_name();
  if (file.empty() || loc.line() == 0) return {};
  const std::optional<std::string_view> root = repositoryRoot();
  if (root && file.starts_with(*root)) {
    file.remove_prefix(root->size());
    if (file.starts_with("src/")) file.remove_prefix(4);
  }
  return fmt::format("{}:{}", file, loc.line());
}

std::string logFileName(std::string_view componentName, const Time& now) {
  return fmt::format("{}_{}.log", componentName, FormatDate(now));
}

}  // namespace corvane::logger
