/*
 * Writes and reads the auxiliary stream header, and sorts an incoming stream into one that carries
 * it or one that does not. EncodeHeader lays out magic, type, big-endian host length, host and
 * big-endian port; DecodeHeader reads those fields back, in three exact reads, from a stream
 * already past the magic. IsAuxiliaryStream peeks for the magic, replays the read bytes when they
 * differ, and otherwise decodes under a read deadline that it lifts afterwards.
 */
#include "forwarding/auxstream.h"

#include <boost/asio/read.hpp>

#include "core/peek.h"
#include "core/prepend_stream.h"

namespace corvane::forwarding {

namespace {

// async_read finishes only when all size bytes have arrived or an error occurs, so the count can
// be dropped.
Awaitable<ErrorCode> readExactly(Stream& stream, char* data, std::size_t size) {
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(data, size), kUseAwaitableTuple);
  co_return ec;
}

// Bytes 0x01 0x02 give 258; the unsigned char casts keep a byte such as 0xFF from sign-extending.
uint16_t bigEndian16(const char* p) {
  return static_cast<uint16_t>((static_cast<unsigned char>(p[0]) << 8) | static_cast<unsigned char>(p[1]));
}

void appendBigEndian16(std::string& out, uint16_t value) {
  out += static_cast<char>(value >> 8);
  out += static_cast<char>(value & 0xff);
}

}  // namespace

std::string EncodeHeader(const Header& header) {
  std::string out(kAuxiliaryMagic);
  out += static_cast<char>(header.StreamType);
  appendBigEndian16(out, static_cast<uint16_t>(header.Host.size()));
  out += header.Host;
  appendBigEndian16(out, header.Port);
  return out;
}

Awaitable<Result<Header>> DecodeHeader(Stream& stream) {
  char meta[3];
  if (ErrorCode ec = co_await readExactly(stream, meta, sizeof meta)) {
    co_return Error::FromCode(ec, "read auxiliary header meta");
  }
  Header header;
  header.StreamType = static_cast<uint8_t>(meta[0]);
  const uint16_t hostLength = bigEndian16(meta + 1);
  // Refused before the host is sized or read.
  if (hostLength > kMaxAuxiliaryHost) {
    co_return Errorf("auxiliary header host too long: {} bytes (max {})", hostLength, kMaxAuxiliaryHost);
  }
  header.Host.resize(hostLength);
  if (ErrorCode ec = co_await readExactly(stream, header.Host.data(), hostLength)) {
    co_return Error::FromCode(ec, "read auxiliary header host");
  }
  char port[2];
  if (ErrorCode ec = co_await readExactly(stream, port, sizeof port)) {
    co_return Error::FromCode(ec, "read auxiliary header port");
  }
  header.Port = bigEndian16(port);
  co_return header;
}

Awaitable<Classified> IsAuxiliaryStream(Stream stream, std::chrono::nanoseconds peekLimit) {
  std::string prefix = co_await ReadPrefix(stream, kAuxiliaryMagic.size(), peekLimit);
  if (prefix.empty()) co_return Classified{std::nullopt, std::move(stream)};
  if (prefix != kAuxiliaryMagic) co_return Classified{std::nullopt, PrependConn(std::move(stream), std::move(prefix))};
  // A peer that sends the magic and then stalls must not hold the stream's task: the rest
  // of the header gets the same limit as the magic.
  stream.SetReadDeadline(stream.After(peekLimit));
  auto header = co_await DecodeHeader(stream);
  // Lifted on success and failure alike, so later reads carry no deadline.
  stream.SetReadDeadline(Stream::Clock::time_point{});
  // The header bytes already read are consumed, not replayed.
  if (!header.ok()) co_return Classified{std::nullopt, std::move(stream)};
  co_return Classified{std::move(*header), std::move(stream)};
}

}  // namespace corvane::forwarding
