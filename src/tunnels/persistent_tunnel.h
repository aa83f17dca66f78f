#pragma once
// What the feature needs of the agent's one long-lived mutual-TLS connection to a jump
// proxy, on which sessions and permanent tunnels ride.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/asio.h"
#include "core/error.h"

namespace corvane::tunnels {

class PersistentTunnel {
 public:
  virtual ~PersistentTunnel() = default;
  virtual std::string JumpProxyURL() const = 0;
  // True while a multiplexed session is live on the connection.
  virtual bool HasLiveSession() const = 0;
  // Called with every new state ("connected", "reconnecting", "stopped", ...).
  virtual void SetStateCallback(std::function<void(std::string_view state)> callback) = 0;
  virtual Awaitable<Error> Start() = 0;
  virtual Awaitable<void> Stop() = 0;
  virtual void UpdateJWT(std::string token) = 0;
};

// The outbound proxy for jump-proxy connections.
struct ProxyConfig {
  std::string URL;
  std::string Username;
  std::string Password;  // secret: never logged
};

struct PersistentTunnelOptions {
  std::string AgentUUID;
  std::string JumpProxyURL;
  std::string JumpProxyTunnelURL;
  std::string JWTToken;  // secret: never logged
  std::optional<ProxyConfig> Proxy;
};

}  // namespace corvane::tunnels
