#pragma once
// The streams of a "web" or "dbclient" session: each one is a SOCKS5 client connection,
// served by the session's filtered proxy (or, when it starts with the file-transfer
// marker, by the file server).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tunnels/session_streams.h"
#include "tunnels/session_tunnel.h"

namespace corvane::tunnels {

// The allowlist text of a session: the target configuration's "allowed_hosts" for "web",
// its "allowed_targets" otherwise; without one, the target itself when it has a port.
std::string SOCKS5AllowlistText(const SessionTunnel& session, std::string_view targetHost, int64_t targetPort);

// Creates the session's proxy and serves the session's streams with it until the session
// is stopped, expires or its acceptor ends; the proxy is removed on every way out.
Awaitable<void> HandleSOCKS5Session(SessionServices services, std::shared_ptr<SessionTunnel> session,
                                    std::string targetHost, int64_t targetPort);

}  // namespace corvane::tunnels
