#pragma once
// The session routing header that begins every stream on a persistent connection, in
// both directions: the 4 ASCII bytes "CSRT", one byte with the name's length (1 to 255),
// then the name. The stream's payload follows directly.
//
// The jump proxy's own writer and reader: the devstack is a peer of the agent and
// shares no code with it, so a fault on either side shows up in the end-to-end tests.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/stream.h"

namespace corvane::devstack {

inline constexpr std::string_view kRoutingMagic = "CSRT";
inline constexpr std::size_t kMaxRouteName = 255;

// The header for name; names of 0 or more than 255 bytes are an error.
Result<std::string> EncodeRoutingHeader(std::string_view name);

// Reads one header from stream and returns its name. The caller bounds the wait with
// the stream's read deadline.
Awaitable<Result<std::string>> ReadRoutingHeader(Stream& stream);

// The name as the event log records it: itself when it is valid UTF-8, else its quoted,
// escaped form (the admin view is JSON, which carries only valid UTF-8).
std::string RecordedName(std::string_view name);

}  // namespace corvane::devstack
