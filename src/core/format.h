#pragma once
// Text forms shared by every message of the system: durations as "1m30s", quoted text,
// and host:port with IPv6 brackets.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

// "1h2m3.5s", "1m30s", "500ms", "1.5µs", "0s": the shortest exact text of a duration.
std::string FormatDuration(std::chrono::nanoseconds d);

// A double-quoted, escaped form of text that is safe to log: control bytes, invalid
// UTF-8 and non-printing characters are escaped, printable UTF-8 is kept.
std::string Quote(std::string_view text);

// "host:port", with the host in square brackets when it contains a colon (IPv6).
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, uint16_t port);

// Splits "host:port" and "[v6]:port". Returns false on a malformed text.
bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port);

// Wraps a duration so fmt prints it as FormatDuration does: fmt::format("{}", Dur(d)).
struct Dur {
  std::chrono::nanoseconds d;
  template <class Rep, class Period>
  explicit Dur(std::chrono::duration<Rep, Period> v) : d(std::chrono::duration_cast<std::chrono::nanoseconds>(v)) {}
};

}  // namespace corvane

template <>
struct fmt::formatter<corvane::Dur> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const corvane::Dur& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(corvane::FormatDuration(v.d), ctx);
  }
};
