#pragma once
// Consecutive JSON values on one stream, with any white space between them and no
// framing: each Next() returns the next complete value, leaving the bytes after it for
// the following call.
//
// Every value is built under limits: its text, the number of its elements and its
// nesting depth. The element limit is what bounds memory: a value's tree costs tens of
// bytes per element whatever the element's text, so a 16 MiB text of "0," or "{}," would
// otherwise cost twenty times its size.

#include <array>
#include <boost/json/basic_parser.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>
#include <cstddef>

#include "core/asio.h"
#include "core/error.h"
#include "core/stream.h"

namespace corvane::fileserver {

struct ValueLimits {
  std::size_t maxBytes;     // of JSON text
  std::size_t maxElements;  // values and member names, nested ones included
  std::size_t maxDepth;     // of nested arrays and objects
};

// One request may not exceed 16 MiB of JSON text: the largest write (8 MiB of Base64)
// fits with room to spare. A request is one flat object of ten known members; unknown
// members are ignored, and the limits leave room for a client that sends a few.
inline constexpr std::size_t kMaxRequestBytes = 16 * 1024 * 1024;
inline constexpr ValueLimits kRequestLimits{kMaxRequestBytes, 1024, 32};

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
  // stream must outlive the reader; values and the parser's working memory come from
  // memory (the default resource when null).
  explicit MessageReader(Stream& stream, ValueLimits limits = kRequestLimits, boost::json::storage_ptr memory = {});

  Awaitable<NextValue> Next();

 private:
  // Builds the value like Boost.JSON's own parser, and stops at the element limit.
  struct Builder {
    Builder(const boost::json::storage_ptr& memory, std::size_t maxElements)
        : stack(memory), maxElements(maxElements) {}

    static constexpr std::size_t max_object_size = boost::json::object::max_size();
    static constexpr std::size_t max_array_size = boost::json::array::max_size();
    static constexpr std::size_t max_key_size = boost::json::string::max_size();
    static constexpr std::size_t max_string_size = boost::json::string::max_size();

    bool on_document_begin(ErrorCode&) { return true; }
    bool on_document_end(ErrorCode&) { return true; }
    bool on_object_begin(ErrorCode& ec) { return count(ec); }
    bool on_object_end(std::size_t n, ErrorCode&) {
      stack.push_object(n);
      return true;
    }
    bool on_array_begin(ErrorCode& ec) { return count(ec); }
    bool on_array_end(std::size_t n, ErrorCode&) {
      stack.push_array(n);
      return true;
    }
    bool on_key_part(boost::json::string_view s, std::size_t, ErrorCode&) {
      stack.push_chars(s);
      return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, ErrorCode& ec) {
      if (!count(ec)) return false;
      stack.push_key(s);
      return true;
    }
    bool on_string_part(boost::json::string_view s, std::size_t, ErrorCode&) {
      stack.push_chars(s);
      return true;
    }
    bool on_string(boost::json::string_view s, std::size_t, ErrorCode& ec) {
      if (!count(ec)) return false;
      stack.push_string(s);
      return true;
    }
    bool on_number_part(boost::json::string_view, ErrorCode&) { return true; }
    bool on_int64(std::int64_t i, boost::json::string_view, ErrorCode& ec) {
      if (!count(ec)) return false;
      stack.push_int64(i);
      return true;
    }
    bool on_uint64(std::uint64_t u, boost::json::string_view, ErrorCode& ec) {
      if (!count(ec)) return false;
      stack.push_uint64(u);
      return true;
    }
    bool on_double(double d, boost::json::string_view, ErrorCode& ec) {
      if (!count(ec)) return false;
      stack.push_double(d);
      return true;
    }
    bool on_bool(bool b, ErrorCode& ec) {
      if (!count(ec)) return false;
      stack.push_bool(b);
      return true;
    }
    bool on_null(ErrorCode& ec) {
      if (!count(ec)) return false;
      stack.push_null();
      return true;
    }
    bool on_comment_part(boost::json::string_view, ErrorCode&) { return true; }
    bool on_comment(boost::json::string_view, ErrorCode&) { return true; }

    // One more element; false (and ec set) past the limit.
    bool count(ErrorCode& ec);

    boost::json::value_stack stack;
    const std::size_t maxElements;
    std::size_t elements = 0;
    bool tooManyElements = false;
  };

  void resetParser();
  NextValue finished();
  NextValue failed(const ErrorCode& ec) const;

  Stream& stream_;
  const ValueLimits limits_;
  const boost::json::storage_ptr memory_;
  boost::json::basic_parser<Builder> parser_;
  std::array<char, 64 * 1024> buffer_{};
  std::size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
  std::size_t end_ = 0;
};

}  // namespace corvane::fileserver
