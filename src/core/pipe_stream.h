#pragma once
// An in-memory, buffered, full-duplex pipe: two connected Streams on one executor.
//
// Used wherever bytes matter more than sockets: service tests, and bridges between two
// parts of the process. Closing one end makes the other read end of stream (after the
// buffered bytes) and fail its writes with broken_pipe.
//
// It can also fail on demand, to walk a protocol's error paths one operation at a time:
// with failAt = N, the Nth read or write started on the first end, and every later one,
// completes with failWith and moves no bytes.

#include <cstddef>
#include <limits>
#include <utility>

#include "core/stream.h"

namespace corvane {

struct PipeOptions {
  // Bytes one direction buffers before writes wait for the reader.
  std::size_t capacity = 64 * 1024;
  // Largest chunk one read or write moves: small values exercise short reads/writes.
  std::size_t maxChunk = std::numeric_limits<std::size_t>::max();
  std::string localAddress = "pipe";
  std::string remoteAddress = "pipe";
  // 0: never fail. Otherwise the 1-based count of operations on the first end from which
  // on they fail.
  std::size_t failAt = 0;
  ErrorCode failWith = asio::error::connection_reset;
  // The time source of both ends' deadlines; null: the real one.
  TimeSourcePtr time;
};

// The executor must serialise its handlers (an io_context run by one thread, or a strand).
std::pair<Stream, Stream> MakePipe(const asio::any_io_executor& executor, PipeOptions options = {});

}  // namespace corvane
