#pragma once
// The real SessionTransports: the jump proxy's REST calls and mutual-TLS dial of
// mtls::TunnelManager, and the feature's persistent tunnel.

#include <memory>
#include <optional>

#include "netproxy/proxy_config.h"
#include "tunnels/persistent_tunnel_slot.h"
#include "tunnels/session_transports.h"

namespace corvane::appliance {
class Client;
}

namespace corvane::tunnels {

std::shared_ptr<SessionTransports> NewMtlsSessionTransports(std::shared_ptr<const PersistentTunnelSlot> persistent,
                                                            std::optional<netproxy::ProxyConfig> proxy,
                                                            std::shared_ptr<appliance::Client> appliance);

}  // namespace corvane::tunnels
