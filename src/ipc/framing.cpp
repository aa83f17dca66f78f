/*
 * Frames messages on a stream as a four-byte big-endian length followed by that many payload
 * bytes. WriteFrame sends one frame. FrameReader reads frames back through a buffer that keeps
 * unread bytes between calls. Reading accepts lengths from 1 to kMaxMessageSize, while writing
 * rejects only sizes above the maximum.
 */
#include "ipc/framing.h"

#include <boost/endian/conversion.hpp>

#include <algorithm>
#include <boost/asio/write.hpp>
#include <cstring>

namespace corvane::ipc {

Result<FrameHeader> EncodeFrameHeader(std::size_t size) {
  if (size > kMaxMessageSize) return Errorf("message too large: {} bytes", size);
  FrameHeader header{};
  // A 300-byte payload gives the header bytes 00 00 01 2C.
  boost::endian::store_big_u32(header.data(), static_cast<uint32_t>(size));
  return header;
}

Result<uint32_t> DecodeFrameHeader(const FrameHeader& header) {
  const uint32_t n = boost::endian::load_big_u32(header.data());
  if (n == 0 || n > kMaxMessageSize) return Errorf("invalid message length: {}", n);
  return n;
}

FrameReader::FrameReader(Stream& stream) : stream_(&stream), buffer_(kReadBufferSize) {}

// Bytes past the current frame stay in buffer_ between begin_ and end_ for the next call. EOF
// before any header byte returns the stream's own EOF error, marking a clean close. EOF after part
// of a frame becomes "unexpected EOF".
Awaitable<Error> FrameReader::readFull(char* out, std::size_t size, bool partial) {
  std::size_t done = 0;
  while (done < size) {
    if (begin_ == end_) {
      auto result = co_await stream_->async_read_some(asio::buffer(buffer_), kUseAwaitableTuple);
      const ErrorCode ec = std::get<0>(result);
      const std::size_t n = std::get<1>(result);
      if (ec == asio::error::eof && (partial || done > 0)) co_return Error::New("unexpected EOF");
      if (ec) co_return Error::FromCode(ec);
      begin_ = 0;
      end_ = n;
    }
    const std::size_t take = std::min(size - done, end_ - begin_);
    std::memcpy(out + done, buffer_.data() + begin_, take);
    begin_ += take;
    done += take;
  }
  co_return Error{};
}

Awaitable<Result<std::string>> FrameReader::ReadFrame() {
  FrameHeader header{};
  if (auto err = co_await readFull(reinterpret_cast<char*>(header.data()), header.size(), false)) co_return err;
  auto length = DecodeFrameHeader(header);
  if (!length) co_return length.error();
  std::string payload(*length, '\0');
  if (auto err = co_await readFull(payload.data(), payload.size(), true)) co_return err;
  co_return payload;
}

Awaitable<Error> WriteFrame(Stream& stream, std::string_view payload) {
  auto header = EncodeFrameHeader(payload.size());
  if (!header) co_return header.error();
  // Header and payload go out in two separate writes, so only one writer may use the stream at a
  // time or frames from different writers interleave.
  auto wroteHeader = co_await asio::async_write(stream, asio::buffer(*header), kUseAwaitableTuple);
  if (const ErrorCode ec = std::get<0>(wroteHeader)) co_return Error::FromCode(ec);
  auto wrotePayload = co_await asio::async_write(stream, asio::buffer(payload), kUseAwaitableTuple);
  if (const ErrorCode ec = std::get<0>(wrotePayload)) co_return Error::FromCode(ec);
  co_return Error{};
}

}  // namespace corvane::ipc
