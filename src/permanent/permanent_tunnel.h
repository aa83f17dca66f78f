#pragma once
// One permanent tunnel held by the manager: its configuration, its role on this agent,
// its running state and figures, and (destination role) the acceptor of its streams.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "core/cancel_scope.h"
#include "core/stream_acceptor.h"
#include "core/task_group.h"
#include "permanent/permanent_tunnel_config.h"
#include "permanent/tunnel_counters.h"

namespace corvane::permanent {

inline constexpr const char* kSourceRole = "source";
inline constexpr const char* kDestinationRole = "destination";

// "ptunnel-" + the tunnel's UUID: the name its streams carry on the persistent tunnel.
std::string SessionNameOf(const std::string& tunnelUUID);

// The key of the shared listener of a source tunnel: bind address (empty: 127.0.0.1),
// ":" and port.
std::string ListenKeyOf(const PermanentTunnelConfig& config);

class PermanentTunnel {
 public:
  PermanentTunnel(PermanentTunnelConfig config, std::string agentRole, std::shared_ptr<TunnelCounters> counters)
      : config_(std::move(config)), agentRole_(std::move(agentRole)), counters_(std::move(counters)) {}

  const PermanentTunnelConfig& Config() const { return config_; }
  const std::string& AgentRole() const { return agentRole_; }
  bool IsSource() const { return agentRole_ == kSourceRole; }
  bool IsRunning() const { return running_; }
  std::string SessionName() const { return SessionNameOf(config_.UUID); }

  // The tunnel's figures, shared with its connections.
  const std::shared_ptr<TunnelCounters>& Counters() const { return counters_; }
  // Cancelled when the tunnel stops: its accept loop and streams end.
  const CancelScopePtr& StopScope() const { return stopScope_; }
  TaskGroup& Tasks() { return tasks_; }

  // The acceptor of the tunnel's streams (destination role); the earlier one, if any,
  // is closed.
  void ReplaceAcceptor(std::shared_ptr<StreamAcceptor> acceptor);
  // Clears running and cancels the stop scope; false when it had already stopped.
  bool MarkStopped();
  // Closes the acceptor, if any.
  void CloseAcceptor();

 private:
  const PermanentTunnelConfig config_;
  const std::string agentRole_;
  const std::shared_ptr<TunnelCounters> counters_;
  std::atomic<bool> running_{true};
  CancelScopePtr stopScope_ = CancelScope::New();
  TaskGroup tasks_;  // accept loops and stream handlers
  std::mutex acceptorMu_;
  std::shared_ptr<StreamAcceptor> streamAcceptor_;
};

}  // namespace corvane::permanent
