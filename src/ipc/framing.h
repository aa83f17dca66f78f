#pragma once
// Length-prefixed frames of the agent pipe: a 4-byte big-endian payload length (1 to
// 1,048,576) followed by the payload, one JSON message.
//
// The header codec is pure; FrameReader and WriteFrame move whole frames over a Stream.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio.h"
#include "core/error.h"
#include "core/stream.h"

namespace corvane::ipc {

inline constexpr std::size_t kFrameHeaderSize = 4;
inline constexpr std::size_t kMaxMessageSize = 1048576;
// Size of the buffered reader over the pipe.
inline constexpr std::size_t kReadBufferSize = 65536;

using FrameHeader = std::array<uint8_t, kFrameHeaderSize>;

// The header for a payload of size bytes, or "message too large: %d bytes".
Result<FrameHeader> EncodeFrameHeader(std::size_t size);
// The payload length a header announces, or "invalid message length: %d".
Result<uint32_t> DecodeFrameHeader(const FrameHeader& header);

// Reads frames through a buffer of kReadBufferSize bytes. The stream must outlive the
// reader; one ReadFrame at a time, on the stream's executor.
class FrameReader {
 public:
  explicit FrameReader(Stream& stream);

  // The next frame's payload. End of stream before a frame begins is the stream's end
  // of file error (asio::error::eof); inside a frame it is "unexpected EOF".
  Awaitable<Result<std::string>> ReadFrame();

 private:
  // Fills out with exactly size bytes; partial tells whether bytes of the frame were
  // already read before this call (end of stream then means a cut frame).
  Awaitable<Error> readFull(char* out, std::size_t size, bool partial);

  Stream* stream_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Writes one frame: the header, then the payload, in two writes. Refuses payloads above
// kMaxMessageSize before writing anything.
Awaitable<Error> WriteFrame(Stream& stream, std::string_view payload);

}  // namespace corvane::ipc
