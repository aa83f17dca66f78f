#pragma once
// PersistentTunnelCommands: the agent's commands about the persistent tunnel. It is
// established anew (replacing and stopping any running one), stopped, or given a new JWT.
// Each runs on the pipe client's receiver task; the tunnel's states reach the agent as
// "persistent_tunnel_status" messages.

#include <functional>
#include <memory>
#include <optional>

#include "core/asio.h"
#include "core/error.h"
#include "ipc/message.h"
#include "netproxy/proxy_config.h"
#include "tunnels/agent_status.h"
#include "tunnels/log_sink.h"
#include "tunnels/persistent_tunnel_slot.h"

namespace corvane::tunnels {

class PersistentTunnelCommands {
 public:
  // Receives every newly established persistent tunnel, once it is the feature's.
  using HandOver = std::function<void(const std::shared_ptr<mtls::PersistentAgentTunnel>&)>;

  PersistentTunnelCommands(std::shared_ptr<PersistentTunnelSlot> slot, std::optional<netproxy::ProxyConfig> proxy,
                           std::shared_ptr<const AgentStatus> status, LogSink log, HandOver handOver = {})
      : slot_(std::move(slot)),
        proxy_(std::move(proxy)),
        status_(std::move(status)),
        log_(std::move(log)),
        handOver_(std::move(handOver)) {}

  // "establish_persistent_tunnel"
  Awaitable<Error> HandleEstablish(const ipc::Message& message);
  // "stop_persistent_tunnel"
  Awaitable<Error> HandleStop(const ipc::Message& message);
  // "update_persistent_tunnel_jwt"
  Awaitable<Error> HandleUpdateJWT(const ipc::Message& message);

 private:
  const std::shared_ptr<PersistentTunnelSlot> slot_;
  const std::optional<netproxy::ProxyConfig> proxy_;
  const std::shared_ptr<const AgentStatus> status_;
  const LogSink log_;
  const HandOver handOver_;
};

}  // namespace corvane::tunnels
