#pragma once
// Relaying one connection of a permanent tunnel both ways, passing each direction's end on
// as a half-close: when one side stops sending, the other side's peer reads end of stream
// while the opposite direction carries on. Both directions run until each has ended.

#include <chrono>

#include "core/copy.h"

namespace corvane::permanent {

// Every end of a direction, clean or not, becomes a half-close; neither stream is closed.
// A positive idleLimit ends a direction whose source has sent nothing for that long (and
// bounds each write at 30 s); zero: no time limits.
RelayOptions HalfClosingRelay(std::chrono::nanoseconds idleLimit);

// An end of a copy that is worth a note: neither a clean end of stream nor the stream
// being closed under it.
bool IsNotableCopyError(const CopyResult& result);

}  // namespace corvane::permanent
