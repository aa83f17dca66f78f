/*
 * Reads consecutive JSON values from a stream with Boost.JSON's basic_parser. The parser drives a
 * Builder handler, which builds each value on a value_stack and counts its elements. Next resets
 * the parser, skips white space before the value, and feeds buffered bytes until the parser
 * reports done; unused bytes stay in buffer_[begin_, end_) for the next call. Failures are kept
 * apart: the element limit, the byte limit, a stream error and a value cut short by end of stream.
 */
#include "fileserver/message_reader.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse_options.hpp>

namespace corvane::fileserver {

namespace {

boost::json::parse_options parseOptions(const ValueLimits& limits) {
  boost::json::parse_options options;
  // Depth is enforced by Boost's own option; the element and byte limits are checked in this file.
  options.max_depth = limits.maxDepth;
  return options;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

bool MessageReader::Builder::count(ErrorCode& ec) {
  // With maxElements 1024, the 1025th element sets ec and the flag, so failed() can report the
  // limit instead of a bare error code.
  if (++elements <= maxElements) return true;
  tooManyElements = true;
  ec = make_error_code(boost::system::errc::value_too_large);
  return false;
}

MessageReader::MessageReader(Stream& stream, ValueLimits limits, boost::json::storage_ptr memory)
    : stream_(stream),
      limits_(limits),
      memory_(std::move(memory)),
      parser_(parseOptions(limits), memory_, limits.maxElements) {}

void MessageReader::resetParser() {
  parser_.reset();
  Builder& builder = parser_.handler();
  // The stack and counters are reset for every value, so each value gets the full limits and a
  // fresh allocation from memory_.
  builder.stack.reset(memory_);
  builder.elements = 0;
  builder.tooManyElements = false;
}

NextValue MessageReader::finished() { return NextValue{{}, false, parser_.handler().stack.release()}; }

NextValue MessageReader::failed(const ErrorCode& ec) const {
  if (parser_.handler().tooManyElements)
    return NextValue{Errorf("JSON value has too many elements (max {})", limits_.maxElements), false, {}};
  return NextValue{Error::FromCode(ec), false, {}};
}

Awaitable<NextValue> MessageReader::Next() {
  resetParser();
  bool started = false;  // a byte of this value has been given to the parser
  std::size_t taken = 0;
  while (true) {
    if (!started) {
      while (begin_ < end_ && isSpace(buffer_[begin_])) ++begin_;
    }
    if (begin_ < end_) {
      started = true;
      ErrorCode ec;
      // Passing true says more input may follow. The parser stops at the end of a complete value
      // and reports how many bytes it took, so the bytes after the value are left for the next
      // call.
      const std::size_t n = parser_.write_some(true, buffer_.data() + begin_, end_ - begin_, ec);
      begin_ += n;
      taken += n;
      if (ec) co_return failed(ec);
      if (parser_.done()) co_return finished();
      // The byte limit is checked after each chunk, so a value is refused at most one buffer (64
      // KiB) past the limit.
      if (taken > limits_.maxBytes)
        co_return NextValue{Errorf("request too large (max {} bytes)", limits_.maxBytes), false, {}};
      continue;
    }
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buffer_), kUseAwaitableTuple);
    begin_ = 0;
    end_ = n;
    if (n > 0) continue;
    if (ec == asio::error::eof) {
      // End of stream with no byte of a new value means a clean end.
      if (!started) co_return NextValue{{}, true, {}};
      // A number at the very end is complete only now; anything else is cut short.
      ErrorCode finishEc;
      // Passing false says no input follows, which completes a number at the very end such as
      // "42"; the element limit can still trip here.
      parser_.write_some(false, nullptr, 0, finishEc);
      if (!finishEc && parser_.done()) co_return finished();
      if (finishEc && parser_.handler().tooManyElements) co_return failed(finishEc);
      co_return NextValue{Error::New("unexpected EOF"), false, {}};
    }
    if (ec) co_return NextValue{Error::FromCode(ec), false, {}};
  }
}

}  // namespace corvane::fileserver
