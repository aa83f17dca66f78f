/*
 * Converts the tunnel configuration: into a proxy configuration only when a proxy URL is set, and
 * from JSON by partial decoding into an existing struct.
 */
#include "tunnels/tunnel_config.h"

#include "json/read.h"

namespace corvane::tunnels {

std::optional<netproxy::ProxyConfig> ProxyConfigOf(const TunnelConfig& config) {
  // An empty URL means no outbound proxy; the username and password are then ignored.
  if (config.ProxyURL.empty()) return std::nullopt;
  return netproxy::ProxyConfig{
      .URL = config.ProxyURL, .Username = config.ProxyUsername, .Password = config.ProxyPassword};
}

Error DecodeTunnelConfig(std::string_view text, TunnelConfig& config) {
  auto object = json::ParseObject(text);
  if (!object.ok()) return object.error();
  // All three keys are read even after an error, and only the first error is returned, so a bad
  // "proxy_url" still lets "proxy_password" apply.
  Error first;
  for (auto [key, field] : {std::pair<std::string_view, std::string*>{"proxy_url", &config.ProxyURL},
                            {"proxy_username", &config.ProxyUsername},
                            {"proxy_password", &config.ProxyPassword}}) {
    if (Error e = json::ReadString(*object, key, *field); e && !first) first = e;
  }
  return first;
}

}  // namespace corvane::tunnels
