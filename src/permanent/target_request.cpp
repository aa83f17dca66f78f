/*
 * Formats the request line the source sends. On the destination side, reads one host-port line and
 * gives a verdict: unreadable, port out of range, not admitted by the targets, or allowed. Answer
 * maps each verdict to its reply line.
 */
#include "permanent/target_request.h"

#include <fmt/format.h>

#include "mtls/host_port_relay.h"
#include "permanent/target_match.h"

namespace corvane::permanent {

std::string FormatTargetRequest(std::string_view host, int port) { return fmt::format("{} {}\n", host, port); }

std::string_view TargetRequest::Answer() const {
  switch (verdict) {
    case Verdict::kAllowed:
      return "OK\n";
    case Verdict::kUnreadable:
      return "ERROR failed to read target\n";
    case Verdict::kInvalidPort:
      return "ERROR invalid port\n";
    case Verdict::kNotAllowed:
      return "ERROR target not allowed\n";
  }
  // Reached only for a value outside the enum; such a value gets the unreadable answer.
  return "ERROR failed to read target\n";
}

Awaitable<TargetRequest> readTargetRequest(Stream& stream, const std::vector<AllowedTarget>& allowed) {
  TargetRequest out;
  auto line = co_await mtls::readHostPortLine(stream);
  if (!line.ok()) {
    out.readError = line.error();
    co_return out;
  }
  out.host = std::move(line->host);
  out.port = line->port;
  // The port is range-checked as a 64-bit value before it is narrowed to int, so 70000 becomes
  // kInvalidPort instead of being truncated.
  if (out.port < 1 || out.port > 65535) {
    out.verdict = TargetRequest::Verdict::kInvalidPort;
  } else if (!IsTargetAllowed(allowed, out.host, static_cast<int>(out.port))) {
    out.verdict = TargetRequest::Verdict::kNotAllowed;
  } else {
    out.verdict = TargetRequest::Verdict::kAllowed;
  }
  co_return out;
}

}  // namespace corvane::permanent
