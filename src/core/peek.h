#pragma once
// Peeking at the first bytes of a stream to decide what it carries, without losing any:
// the caller replays what was read (PrependConn) when the stream is not for it.

#include <chrono>
#include <string>
#include <string_view>

#include "core/stream.h"

namespace corvane {

// Reads until count bytes have arrived, the stream fails or ends, or limit passes, and
// returns what arrived (possibly fewer than count bytes). The read deadline is cleared
// afterwards, so the stream is usable as before.
Awaitable<std::string> ReadPrefix(Stream& stream, std::size_t count, std::chrono::nanoseconds limit);

// As ReadPrefix for expected.size() bytes, but stops as soon as the bytes read differ
// from expected: a stream that cannot carry the marker is not held up until the limit.
Awaitable<std::string> ReadExpectedPrefix(Stream& stream, std::string_view expected, std::chrono::nanoseconds limit);

}  // namespace corvane
