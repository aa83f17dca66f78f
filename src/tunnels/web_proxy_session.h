#pragma once
// The streams of a session whose target type is "web-proxy": each one is an HTTP client
// connection, served by an HTTP forwarder to the target's origin until the session is
// stopped or expires (then the forwarder shuts down gracefully).

#include <memory>

#include "tunnels/session_streams.h"
#include "tunnels/session_tunnel.h"

namespace corvane::tunnels {

Awaitable<void> HandleWebProxySession(SessionServices services, std::shared_ptr<SessionTunnel> session);

}  // namespace corvane::tunnels
