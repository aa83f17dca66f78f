/*
 * Defines the Boost.System error category for the multiplexer's Errc values, and the conversions
 * from a value to an ErrorCode or an Error. The category is a function-local static, so every code
 * points at the one instance and comparisons by category hold.
 */
#include "yamux/errors.h"

#include <string>

namespace corvane::yamux {

namespace {

class YamuxCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "yamux"; }
  std::string message(int value) const override {
    // Each enumerator has its own text. Any other integer falls out of the switch to the generic
    // text.
    switch (static_cast<Errc>(value)) {
      case Errc::session_shutdown:
        return "session shutdown";
      case Errc::streams_exhausted:
        return "streams exhausted";
      case Errc::remote_go_away:
        return "remote end is not accepting connections";
      case Errc::stream_closed:
        return "stream closed";
      case Errc::connection_reset:
        return "connection reset";
      case Errc::invalid_version:
        return "invalid protocol version";
      case Errc::invalid_msg_type:
        return "invalid msg type";
      case Errc::duplicate_stream:
        return "duplicate stream initiated";
      case Errc::recv_window_exceeded:
        return "recv window exceeded";
      case Errc::unexpected_flag:
        return "unexpected flag";
      case Errc::keepalive_timeout:
        return "keepalive timeout";
      case Errc::connection_write_timeout:
        return "connection write timeout";
      case Errc::stream_open_timeout:
        return "aborted stream open";
      case Errc::remote_protocol_error:
        return "yamux protocol error";
      case Errc::remote_internal_error:
        return "remote yamux internal error";
      case Errc::unexpected_go_away:
        return "unexpected go away received";
      case Errc::wrong_side_stream_id:
        return "stream opened with an ID of the other side";
    }
    return "unknown yamux error";
  }
};

}  // namespace

const boost::system::error_category& Category() {
  static const YamuxCategory category;
  return category;
}

// Found by argument-dependent lookup once is_error_code_enum is specialised, which lets an Errc
// convert implicitly to an ErrorCode.
ErrorCode make_error_code(Errc e) { return {static_cast<int>(e), Category()}; }

Error MakeError(Errc e) { return Error::FromCode(make_error_code(e)); }

}  // namespace corvane::yamux
