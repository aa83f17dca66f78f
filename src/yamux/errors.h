#pragma once
// The multiplexer's error conditions, with the texts HashiCorp's implementation uses so
// that logs read the same on both ends of a tunnel.

#include <boost/system/error_code.hpp>

#include "core/error.h"

namespace corvane::yamux {

enum class Errc {
  session_shutdown = 1,
  streams_exhausted,
  remote_go_away,
  stream_closed,
  connection_reset,
  invalid_version,
  invalid_msg_type,
  duplicate_stream,
  recv_window_exceeded,
  unexpected_flag,
  keepalive_timeout,
  connection_write_timeout,
  stream_open_timeout,
  remote_protocol_error,
  remote_internal_error,
  unexpected_go_away,
  wrong_side_stream_id,
};

const boost::system::error_category& Category();
ErrorCode make_error_code(Errc e);

// The error value of a condition (an Error made from its code, so Is(err, Errc::x) holds).
Error MakeError(Errc e);

}  // namespace corvane::yamux

template <>
struct boost::system::is_error_code_enum<corvane::yamux::Errc> : std::true_type {};
