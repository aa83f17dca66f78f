#pragma once
// Copying one stream into another until end of stream.

#include <cstddef>
#include <cstdint>

#include "core/stream.h"

namespace corvane {

struct CopyResult {
  uint64_t bytes = 0;
  ErrorCode readError;   // empty on a clean end of stream
  ErrorCode writeError;  // the first failed write, if any
  bool ok() const { return !readError && !writeError; }
};

// Reads src until end of stream or an error and writes everything read to dst. A write
// failure ends the copy at once. Neither stream is closed.
Awaitable<CopyResult> Copy(Stream& dst, Stream& src, std::size_t bufferSize = 32 * 1024);

}  // namespace corvane
