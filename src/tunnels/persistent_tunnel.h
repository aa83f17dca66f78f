#pragma once
// What the feature needs of the agent's one long-lived mutual-TLS connection to a jump
// proxy, on which sessions and permanent tunnels ride.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/asio.h"
#include "core/error.h"
#include "core/stream_acceptor.h"
#include "netproxy/proxy_config.h"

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
  // The acceptor of the streams routed to name (the same one while it stays registered).
  virtual std::shared_ptr<StreamAcceptor> RegisterSession(const std::string& name) = 0;
  // Closes and forgets name's acceptor.
  virtual void UnregisterSession(const std::string& name) = 0;
};

struct PersistentTunnelOptions {
  std::string AgentUUID;
  std::string JumpProxyURL;
  std::string JumpProxyTunnelURL;
  std::string JWTToken;  // secret: never logged
  std::optional<netproxy::ProxyConfig> Proxy;
};

}  // namespace corvane::tunnels
