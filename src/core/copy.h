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

// Copies both ways at once until both directions have ended. A clean end of one direction
// half-closes the sending side of the stream it was written to (where that stream has
// it); a failure closes both streams so that the opposite direction ends too. Results: a
// to b first, then b to a. Neither stream is closed on a clean end.
Awaitable<std::pair<CopyResult, CopyResult>> RelayBothWays(Stream& a, Stream& b);

}  // namespace corvane
