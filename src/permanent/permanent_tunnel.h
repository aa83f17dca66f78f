#pragma once
// One permanent tunnel held by the manager: its configuration, its role on this agent,
// and its running state.

#include <atomic>
#include <memory>
#include <string>

#include "core/cancel_scope.h"
#include "core/stream_acceptor.h"
#include "core/task_group.h"
#include "permanent/permanent_tunnel_config.h"

namespace corvane::permanent {

inline constexpr const char* kSourceRole = "source";
inline constexpr const char* kDestinationRole = "destination";

// "ptunnel-" + the tunnel's UUID: the name its streams carry on the persistent tunnel.
std::string SessionNameOf(const std::string& tunnelUUID);

class PermanentTunnel {
 public:
  PermanentTunnel(PermanentTunnelConfig config, std::string agentRole)
      : config_(std::move(config)), agentRole_(std::move(agentRole)) {}

  const PermanentTunnelConfig& Config() const { return config_; }
  const std::string& AgentRole() const { return agentRole_; }
  bool IsSource() const { return agentRole_ == kSourceRole; }
  bool IsRunning() const { return running_; }

 private:
  friend class PermanentTunnelManager;

  const PermanentTunnelConfig config_;
  const std::string agentRole_;
  std::atomic<bool> running_{true};
  CancelScopePtr stopScope_ = CancelScope::New();
  TaskGroup tasks_;                                 // accept loops and stream handlers
  std::shared_ptr<StreamAcceptor> streamAcceptor_;  // destination only; guarded by the manager's tunnelsMu_
};

}  // namespace corvane::permanent
