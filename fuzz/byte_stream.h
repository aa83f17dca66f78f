#pragma once
// Feeds a fuzz input to a stream reader as a peer would send it: the bytes arrive in
// pieces of at most maxChunk bytes, then the peer closes its end.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/stream.h"

namespace corvane::fuzz {

// Runs read(stream) to completion on a private io_context while the bytes are sent.
void ReadFromPeer(std::string_view bytes, std::size_t maxChunk, const std::function<Awaitable<void>(Stream&)>& read);

// Everything the stream still delivers up to its end (or its first error).
Awaitable<std::string> ReadRest(Stream& stream);

}  // namespace corvane::fuzz
