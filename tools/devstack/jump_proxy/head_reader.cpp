/*
 * Reads a stream chunk by chunk until a delimiter appears within a byte limit, under a read
 * deadline that is cleared afterwards.
 */
#include "jump_proxy/head_reader.h"

#include <array>

#include "core/format.h"

namespace corvane::devstack {

namespace {

Awaitable<Result<Head>> readUntil(Stream& stream, std::string_view delimiter, std::size_t limit) {
  std::string data;
  std::array<char, 4096> chunk{};
  ErrorCode readError;
  for (;;) {
    // The buffer is searched before any error is looked at, so a delimiter that arrived together
    // with end of stream is still found.
    const std::size_t found = data.find(delimiter);
    // Example: with limit 10 and delimiter "\n", a newline at index 9 ends at byte 10 and is
    // accepted; at index 10 it is not.
    if (found != std::string::npos && found + delimiter.size() <= limit) {
      co_return Head{data.substr(0, found), data.substr(found + delimiter.size())};
    }
    // data may overshoot limit by up to one 4096-byte chunk before this check stops the loop.
    if (data.size() >= limit) co_return Errorf("no {} within {} bytes", Quote(delimiter), limit);
    if (readError == asio::error::eof) co_return Errorf("the stream ended before {}", Quote(delimiter));
    if (readError) co_return Error::FromCode(readError, "read");
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), kUseAwaitableTuple);
    data.append(chunk.data(), n);
    readError = ec;
  }
}

}  // namespace

Awaitable<Result<Head>> ReadHead(Stream& stream, std::string_view delimiter, std::size_t limit,
                                 std::chrono::nanoseconds wait) {
  stream.SetReadDeadline(stream.After(wait));
  auto head = co_await readUntil(stream, delimiter, limit);
  stream.SetReadDeadline({});
  co_return head;
}

}  // namespace corvane::devstack
