#pragma once
// The text of log lines and log file names.

#include <source_location>
#include <string>
#include <string_view>

#include "core/time.h"
#include "logger/logger.h"

namespace corvane::logger {

// "DEBUG", "INFO", "WARN" or "ERROR"; any value outside the enumeration is "INFO".
std::string_view LevelWord(Level level);

// "<timestamp> [<LEVEL>] <message>", or "<timestamp> [DEBUG] [<location>] <message>"
// when a location is given. No trailing newline. Control characters and line breaks in
// the message are written as escapes ("\n", "\x1b", "\u2028"), bytes that are not UTF-8
// as "\xNN"; other text, UTF-8 included, is kept as it is.
std::string FormatLine(const Time& now, Level level, std::string_view location, std::string_view message);

// "file:line" of a caller. Files of this repository are shown relative to its src/
// directory ("tunnels/feature.cpp:42") or, outside src/, relative to the repository
// ("tests/logger/logger_test.cpp:10"); other files keep their full path. Empty when
// the location is unknown.
std::string LocationText(const std::source_location& loc);

// "<component>_<YYYY-MM-DD>.log" for the local date of now.
std::string LogFileName(std::string_view componentName, const Time& now);

}  // namespace corvane::logger
