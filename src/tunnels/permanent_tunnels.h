#pragma once
// PermanentTunnels: which permanent tunnels this agent runs. Tunnels are set up and
// closed on the agent's command, resumed from the management API shortly after start,
// and brought in line with the API's assignments at every health check. They run in one
// PermanentTunnelManager, kept under the key "_persistent_" and created by the first
// set-up, on top of the agent's persistent tunnel; the manager follows every
// replacement of that tunnel.
//
// The set of configurations and the manager map each have their own lock, never held
// while a tunnel is established or closed, nor across a co_await. Set-up, close,
// resumption and synchronisation may run concurrently.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/json/array.hpp>

#include "core/asio.h"
#include "core/cancel_scope.h"
#include "core/error.h"
#include "core/time_source.h"
#include "permanent/manager.h"
#include "providers/assignments.h"
#include "tunnels/log_sink.h"
#include "tunnels/permanent_commands.h"
#include "tunnels/requests.h"

namespace corvane::providers {
class ManagementClient;
}

namespace corvane::tunnels {

inline constexpr std::string_view kPersistentManagerKey = "_persistent_";

struct PermanentTunnelsDeps {
  std::string agentUUID;
  // Absent when the management API is not configured: nothing is resumed or synchronised.
  std::shared_ptr<providers::ManagementClient> client;
  // The current persistent tunnel, or null.
  std::function<std::shared_ptr<permanent::PersistentStreams>()> persistentTunnel;
  TimeSourcePtr time = DefaultTimeSource();
  LogSink log;
};

// The set-up record of an assignment, field by field.
PermanentTunnelSetup SetupFromAssignment(const providers::PermanentTunnelAssignment& assignment);

class PermanentTunnels {
 public:
  explicit PermanentTunnels(PermanentTunnelsDeps deps) : deps_(std::move(deps)) {}

  // Validates, makes sure the manager exists, records the set-up and establishes it.
  Awaitable<Error> SetupPermanentTunnel(PermanentTunnelSetup setup);
  // Forgets the tunnel and closes it in the manager that holds it (none: a warning).
  Awaitable<Error> ClosePermanentTunnel(std::string tunnelUUID);
  // Set-up and close for the agent's commands; the operations hold this object weakly.
  static PermanentTunnelOperations Operations(std::weak_ptr<PermanentTunnels> tunnels);

  // After 5 s (or never, when stop fires first), sets up every tunnel assigned to this
  // agent. Once per start.
  Awaitable<void> ResumePermanentTunnels(CancelScopePtr stop);
  // Closes the tunnels no longer assigned and sets up the newly assigned ones. An API
  // that cannot be reached or fails changes nothing.
  Awaitable<void> SyncPermanentTunnels(CancelScopePtr stop);

  // Hands a new persistent tunnel to the manager, if there is one.
  void UpdatePersistentTunnel(std::shared_ptr<permanent::PersistentStreams> persistentTunnel);
  // Stops every manager and forgets every tunnel; later set-ups fail.
  Awaitable<void> Stop();

  std::size_t ConfigCount() const;
  std::size_t ManagerCount() const;
  bool HasConfig(const std::string& tunnelUUID) const;
  // Each running tunnel's figures, for the operator's status details.
  boost::json::array Counters() const;

 private:
  Error validate(PermanentTunnelSetup& setup) const;
  Result<std::shared_ptr<permanent::PermanentTunnelManager>> getOrCreatePermanentManager(
      const asio::any_io_executor& executor, std::shared_ptr<permanent::PersistentStreams> persistentTunnel);
  // The assignments of this agent, the whole call bounded to 30 s.
  Awaitable<Result<std::vector<providers::PermanentTunnelAssignment>>> fetchAssignments(CancelScopePtr stop);
  std::vector<std::shared_ptr<permanent::PermanentTunnelManager>> managers() const;

  const PermanentTunnelsDeps deps_;

  mutable std::shared_mutex permanentManagersMu_;
  std::map<std::string, std::shared_ptr<permanent::PermanentTunnelManager>, std::less<>> permanentManagers_;
  bool stopped_ = false;  // guarded by permanentManagersMu_

  mutable std::shared_mutex permanentConfigsMu_;
  std::map<std::string, PermanentTunnelSetup> permanentConfigs_;
};

}  // namespace corvane::tunnels
