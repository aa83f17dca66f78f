#pragma once
// Copying one stream into another until end of stream.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/stream.h"

namespace corvane {

// Time limits of a copy; zero is no limit. They stay set on the streams afterwards.
struct CopyLimits {
  std::chrono::nanoseconds idle{};   // a read that brings nothing for this long ends the copy
  std::chrono::nanoseconds write{};  // each write must complete within this
};

struct CopyResult {
  uint64_t bytes = 0;
  ErrorCode readError;   // empty on a clean end of stream
  ErrorCode writeError;  // the first failed write, if any
  bool ok() const { return !readError && !writeError; }
};

// Reads src until end of stream or an error (a passed limit among them) and writes
// everything read to dst. A write failure ends the copy at once. Neither stream is closed.
Awaitable<CopyResult> Copy(Stream& dst, Stream& src, std::size_t bufferSize = 32 * 1024, CopyLimits limits = {});

// What a relay does when one of its directions ends.
enum class DirectionEnd {
  kNothing,    // the opposite direction carries on untouched
  kHalfClose,  // the stream written to is half-closed: its peer reads end of stream
  kCloseBoth,  // both streams are closed, so the opposite direction ends too
};

struct RelayOptions {
  CopyLimits limits;
  DirectionEnd onCleanEnd = DirectionEnd::kHalfClose;  // the source reached end of stream
  DirectionEnd onFailure = DirectionEnd::kCloseBoth;   // a read or write failed, or a limit passed
  std::size_t bufferSize = 32 * 1024;
};

// Copies both ways at once until both directions have ended, each direction's end handled
// as options say (by default a clean end half-closes the sending side of the stream it
// was written to, where that stream has it, and a failure closes both). Results: a to b
// first, then b to a. Neither stream is closed unless options say so.
Awaitable<std::pair<CopyResult, CopyResult>> RelayBothWays(Stream& a, Stream& b, RelayOptions options = {});

}  // namespace corvane
