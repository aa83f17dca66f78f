#pragma once
// Small pure rules of the session lifecycle, apart so they are tested on their own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/time.h"
#include "tunnels/protocol.h"
#include "tunnels/requests.h"

namespace corvane::tunnels {

// Whether two jump-proxy URLs name the same host and port (default ports filled in,
// host case and a trailing "/" ignored).
bool SameProxyHost(std::string_view a, std::string_view b);

// "actor=uuid=... user=... email=... client_ip=..." or "actor=unknown".
std::string FormatSessionActor(const std::optional<ShellCredentials>& credentials, std::string_view userUuid,
                               std::string_view userEmail, std::string_view clientIP);

// Creation time + TTL; a web-proxy session with a TTL of a day or more lives a year
// from now instead.
Time SessionExpiry(const SessionTunnelRequest& request, const Time& now);

// Where a normal session's TCP streams go.
struct SessionTarget {
  std::string host;
  int64_t port = 0;
};
SessionTarget ResolveSessionTarget(std::optional<SessionProtocol> protocol, const std::optional<TargetInfo>& target);

// True when the session's target configuration is of type "web-proxy".
bool IsWebProxySession(const std::optional<TargetInfo>& target);

}  // namespace corvane::tunnels
