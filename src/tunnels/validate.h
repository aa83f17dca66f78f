#pragma once
// The checks applied to values that arrive in the agent's feature messages. Each returns
// no error or an error whose text is part of the protocol (it reaches the agent in
// "tunnel_status"). Lengths are in bytes; where a set of characters is given, any
// non-ASCII character is invalid.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "tunnels/requests.h"

namespace corvane::tunnels {

// Not empty, at most 128 bytes, only A-Z a-z 0-9 "-" "_".
Error validateSessionID(std::string_view id);
Error validateTunnelUUID(std::string_view id);
// Present; user name of at most 256 bytes from A-Z a-z 0-9 "." "-" "_"; password of at
// most 1,024 bytes; client IP, when given, an IPv4 or IPv6 address.
Error validateCredentials(const std::optional<ShellCredentials>& credentials);
// An https URL (scheme compared in lower case) with a host, at most 2,048 bytes; field
// names the value in the error text ("jump proxy URL").
Error validateURL(std::string_view url, std::string_view field);
// One of "ssh", "rdp", "telnet", "tcp", "tcp-forward", "web", "dbclient", "shell",
// "powershell".
Error validateProtocol(std::string_view name);
// 0 to 65535.
Error validatePort(int64_t port);
// Empty, loopback, a routable address or a DNS-style name; refuses the unspecified,
// link-local and multicast addresses and names with other characters.
Error validateTargetHost(std::string_view host);
// The host of a permanent tunnel's allowed target: what validateTargetHost accepts, and
// the pattern forms the tunnels match: "*", "*." followed by a name validateTargetHost
// accepts, and an address validateTargetHost accepts followed by "/" and a prefix length
// that fits its family.
Error validateAllowedTargetHost(std::string_view host);

}  // namespace corvane::tunnels
