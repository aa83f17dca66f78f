#pragma once
// The flags every log file is opened with: never inherited by child processes, and on
// Windows in binary mode (no newline translation: the lines are written as they are and
// the compressed files are bytes).

#include <fcntl.h>

namespace corvane::logger {

#ifdef _WIN32
inline constexpr int kOpenFlags = O_NOINHERIT | O_BINARY;
#else
inline constexpr int kOpenFlags = O_CLOEXEC;
#endif

}  // namespace corvane::logger
