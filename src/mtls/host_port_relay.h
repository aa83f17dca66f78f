#pragma once
// The two pieces of relaying a stream to a TCP target named by the peer: the request
// line ("host port" and a line feed) and a relay whose copies give up when their source
// idles.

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

// Both directions between stream and target at once until both have ended. A direction
// ends at its source's first read error, end of stream or idle limit without data; each
// write must complete within 30 s. Closes and half-closes neither side.
Awaitable<void> RelayBothWaysWithIdleLimit(Stream& stream, Stream& target, std::chrono::nanoseconds idleLimit);

}  // namespace corvane::mtls
