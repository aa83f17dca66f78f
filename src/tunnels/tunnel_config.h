#pragma once
// The tunnels feature's own configuration: the outbound proxy for jump-proxy connections.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "netproxy/proxy_config.h"

namespace corvane::tunnels {

struct TunnelConfig {
  std::string ProxyURL;       // "proxy_url"
  std::string ProxyUsername;  // "proxy_username"
  std::string ProxyPassword;  // "proxy_password" (secret: never logged)
};

// The outbound proxy of jump-proxy connections, when "proxy_url" is set.
std::optional<netproxy::ProxyConfig> ProxyConfigOf(const TunnelConfig& config);

// Decodes a JSON object into config: keys present replace values, absent keys keep
// them. A key of the wrong type is an error, but the keys that decoded still apply.
Error DecodeTunnelConfig(std::string_view json, TunnelConfig& config);

}  // namespace corvane::tunnels
