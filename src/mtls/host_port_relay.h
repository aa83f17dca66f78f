#pragma once
// The two pieces of relaying a stream to a TCP target named by the peer: the request
// line ("host port" and a line feed) and copies that give up when their source idles.

#include <chrono>
#include <cstdint>
#include <string>

#include "core/copy.h"
#include "core/error.h"
#include "core/stream.h"

namespace corvane::mtls {

struct HostPort {
  std::string host;
  int64_t port = 0;  // as sent: the caller checks the range
};

// Reads one byte at a time up to a line feed, so not a byte of the payload after the
// line is consumed. Errors: "target line too long" (512 bytes without a line feed),
// "failed to read target line: ...", "invalid target format: expected 'host port'",
// "invalid port: ...".
Awaitable<Result<HostPort>> ReadHostPortLine(Stream& stream);

// Copies src to dst until the first read error, end of stream or idle limit without
// data; each write must complete within 30 s. Neither side is closed or half-closed.
// bytes counts what was written.
Awaitable<CopyResult> CopyWithIdleTimeout(Stream& dst, Stream& src, std::chrono::nanoseconds idleLimit);

// Both directions between stream and target at once, each a CopyWithIdleTimeout, until
// both have ended. Closes and half-closes neither side.
Awaitable<void> RelayBothWaysWithIdleLimit(Stream& stream, Stream& target, std::chrono::nanoseconds idleLimit);

}  // namespace corvane::mtls
