#pragma once
// Consecutive JSON values on one stream, with any white space between them and no
// framing: each Next() returns the next complete value, leaving the bytes after it for
// the following call.

#include <array>
#include <boost/json/stream_parser.hpp>
#include <boost/json/value.hpp>
#include <cstddef>

#include "core/asio.h"
#include "core/error.h"
#include "core/stream.h"

namespace corvane::fileserver {

// One request may not exceed this many bytes of JSON text: the largest write (8 MiB of
// Base64) fits with room to spare, and a peer cannot make the service buffer without end.
inline constexpr std::size_t kMaxRequestBytes = 16 * 1024 * 1024;

// The outcome of one Next(): a value, the clean end of the stream (only white space
// after the last value), or an error. Default-constructible so it can race a
// cancellation in an awaitable operator.
struct NextValue {
  Error error;
  bool endOfStream = false;
  boost::json::value value;
};

class MessageReader {
 public:
  // stream must outlive the reader.
  explicit MessageReader(Stream& stream, std::size_t maxValueBytes = kMaxRequestBytes);

  Awaitable<NextValue> Next();

 private:
  Stream& stream_;
  const std::size_t maxValueBytes_;
  boost::json::stream_parser parser_;
  std::array<char, 64 * 1024> buffer_{};
  std::size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
  std::size_t end_ = 0;
};

}  // namespace corvane::fileserver
