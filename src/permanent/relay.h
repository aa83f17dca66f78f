#pragma once
// Relaying one connection both ways, passing each direction's end on as a half-close:
// when one side stops sending, the other side's peer reads end of stream while the
// opposite direction carries on. Both directions run until each has ended.

#include <chrono>
#include <utility>

#include "core/copy.h"
#include "core/stream.h"

namespace corvane::permanent {

// a to b and b to a at once. A positive idleLimit ends a direction whose source has
// sent nothing for that long (and bounds each write at 30 s); zero: no time limits.
// Results: a to b first. Neither stream is closed.
Awaitable<std::pair<CopyResult, CopyResult>> relayHalfClosing(Stream& a, Stream& b, std::chrono::nanoseconds idleLimit);

// An end of a copy that is worth a note: neither a clean end of stream nor the stream
// being closed under it.
bool IsNotableCopyError(const CopyResult& result);

}  // namespace corvane::permanent
