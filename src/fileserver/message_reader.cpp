#include "fileserver/message_reader.h"

#include <boost/json/parse_options.hpp>

namespace corvane::fileserver {

namespace {

boost::json::parse_options parseOptions() {
  boost::json::parse_options options;
  options.max_depth = 10000;
  return options;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

MessageReader::MessageReader(Stream& stream, std::size_t maxValueBytes)
    : stream_(stream), maxValueBytes_(maxValueBytes), parser_({}, parseOptions()) {}

Awaitable<NextValue> MessageReader::Next() {
  parser_.reset();
  bool started = false;  // a byte of this value has been given to the parser
  std::size_t taken = 0;
  while (true) {
    if (!started) {
      while (begin_ < end_ && isSpace(buffer_[begin_])) ++begin_;
    }
    if (begin_ < end_) {
      started = true;
      ErrorCode ec;
      const std::size_t n = parser_.write_some(buffer_.data() + begin_, end_ - begin_, ec);
      begin_ += n;
      taken += n;
      if (ec) co_return NextValue{Error::FromCode(ec), false, {}};
      if (parser_.done()) co_return NextValue{{}, false, parser_.release()};
      if (taken > maxValueBytes_)
        co_return NextValue{Errorf("request too large (max {} bytes)", maxValueBytes_), false, {}};
      continue;
    }
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buffer_), kUseAwaitableTuple);
    begin_ = 0;
    end_ = n;
    if (n > 0) continue;
    if (ec == asio::error::eof) {
      if (!started) co_return NextValue{{}, true, {}};
      // A number at the very end is complete only now; anything else is cut short.
      ErrorCode finishEc;
      parser_.finish(finishEc);
      if (!finishEc && parser_.done()) co_return NextValue{{}, false, parser_.release()};
      co_return NextValue{Error::New("unexpected EOF"), false, {}};
    }
    if (ec) co_return NextValue{Error::FromCode(ec), false, {}};
  }
}

}  // namespace corvane::fileserver
