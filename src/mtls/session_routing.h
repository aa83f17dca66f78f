#pragma once
// The session routing header: the first bytes of every stream on the persistent tunnel,
// in both directions, naming the session the stream belongs to.
//
//   "CSRT" | name length (1 byte, 1..255) | name
//
// The stream's payload follows directly.

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/stream.h"

namespace corvane::mtls {

inline constexpr std::string_view kSessionRoutingMagic = "CSRT";

// The header for name; "session ID length N out of range [1,255]" for other lengths.
Result<std::string> EncodeSessionRoutingHeader(std::string_view name);

// Reads exactly one header and returns its name.
Awaitable<Result<std::string>> ReadSessionRoutingHeader(Stream& stream);

}  // namespace corvane::mtls
