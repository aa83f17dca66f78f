#pragma once
// Reading the head of a stream up to a delimiter (a route line, an HTTP request head,
// the agent's answer line) without losing what the peer sent after it.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/stream.h"

namespace corvane::devstack {

struct Head {
  std::string text;  // without the delimiter
  std::string rest;  // bytes that arrived after the delimiter: the payload's start
};

// Reads until delimiter. Fails when it is not within the first limit bytes (delimiter
// included), when the stream ends or fails first, or when wait passes. The read
// deadline is cleared afterwards.
Awaitable<Result<Head>> ReadHead(Stream& stream, std::string_view delimiter, std::size_t limit,
                                 std::chrono::nanoseconds wait);

}  // namespace corvane::devstack
