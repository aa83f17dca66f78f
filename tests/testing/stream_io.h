#pragma once
// Reads and writes of a Stream for tests, checking what a test step expects of them.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/stream.h"

namespace corvane::testing {

struct IoResult {
  ErrorCode ec;
  std::size_t n = 0;
};

// One read_some of at most one byte. (A struct rather than a tuple, so that it races
// with `&&` against an Awaitable<void>.)
Awaitable<IoResult> ReadOne(Stream& s);
Awaitable<std::string> ReadExactly(Stream& s, std::size_t n);
Awaitable<void> WriteAll(Stream& s, std::string_view data);
// Everything the stream yields until its end or an error.
Awaitable<std::string> ReadToEnd(Stream& s);

}  // namespace corvane::testing
