#pragma once
// The target request line between the two agents of a permanent tunnel, with no
// logging: the source writes "host port\n"; the destination reads one line and decides
// whether the tunnel may reach that target.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/stream.h"
#include "permanent/permanent_tunnel_config.h"

namespace corvane::permanent {

// The request line: the host text as requested, one space, the decimal port and a line
// feed.
std::string FormatTargetRequest(std::string_view host, int port);

struct TargetRequest {
  enum class Verdict { kAllowed, kUnreadable, kInvalidPort, kNotAllowed };
  Verdict verdict = Verdict::kUnreadable;
  std::string host;
  int64_t port = 0;
  Error readError;  // kUnreadable: why

  // The answer line the destination sends for the verdict ("OK\n" when allowed).
  std::string_view Answer() const;
};

// Reads one request line (nothing after its line feed) and judges it against allowed.
Awaitable<TargetRequest> readTargetRequest(Stream& stream, const std::vector<AllowedTarget>& allowed);

}  // namespace corvane::permanent
