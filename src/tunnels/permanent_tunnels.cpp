/*
 * Keeps a map of the set-up records of the permanent tunnels this agent runs, and a map of their
 * managers, which in practice holds the single manager under kPersistentManagerKey. A set-up
 * validates the record, gets or creates that manager over the current persistent tunnel, records
 * the set-up and then asks the manager to establish it. A close forgets the record and asks the
 * manager that holds the tunnel to close it. Resumption and synchronisation fetch the assignments
 * from the management client and drive set-up and close from them. Stop marks the object stopped,
 * so later manager creation fails.
 */
#include "tunnels/permanent_tunnels.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "permanent/permanent_tunnel.h"
#include "providers/management_client.h"
#include "sentry/sentry.h"
#include "tunnels/validate.h"

namespace corvane::tunnels {

namespace {

using namespace std::chrono_literals;

// ResumePermanentTunnels waits this long before its first fetch, unless stop fires first.
constexpr auto kResumeDelay = 5s;
// Bounds each fetch of assignments, including the time spent in the client.
constexpr auto kFetchLimit = 30s;
constexpr std::string_view kLoopbackBind = "127.0.0.1";

bool isLoopbackBind(std::string_view address) {
  return address == "127.0.0.1" || address == "localhost" || address == "::1";
}

}  // namespace

// Copies the fields one to one, with no checking; SetupPermanentTunnel validates the result.
PermanentTunnelSetup SetupFromAssignment(const providers::PermanentTunnelAssignment& assignment) {
  PermanentTunnelSetup setup{.TunnelUUID = assignment.TunnelUUID,
                             .Name = assignment.Name,
                             .OrgID = assignment.OrgID,
                             .SourceAgentUUID = assignment.SourceAgentUUID,
                             .DestinationAgentUUID = assignment.DestinationAgentUUID,
                             .LocalPort = assignment.LocalPort,
                             .BindAddress = assignment.BindAddress,
                             .JumpProxyUUID = assignment.JumpProxyUUID,
                             .JumpProxyURL = assignment.JumpProxyURL,
                             .JumpProxyTunnelURL = assignment.JumpProxyTunnelURL,
                             .JWTToken = assignment.JWTToken,
                             .Status = assignment.Status};
  setup.AllowedTargets = assignment.AllowedTargets;
  return setup;
}

Error PermanentTunnels::validate(PermanentTunnelSetup& setup) const {
  if (Error err = validateTunnelUUID(setup.TunnelUUID)) return err;
  if (Error err = validateURL(setup.JumpProxyURL, "jump proxy URL")) return err;
  if (!setup.JumpProxyTunnelURL.empty()) {
    if (Error err = validateURL(setup.JumpProxyTunnelURL, "jump proxy tunnel URL")) return err;
  }
  // An empty token is rejected. So is one of 8193 bytes or more; exactly 8192 passes.
  if (setup.JWTToken.empty()) return Error::New("JWT token is required");
  if (setup.JWTToken.size() > 8192) return Error::New("JWT token too long");
  // The agent must be the source or the destination of the tunnel; being neither is an error.
  if (setup.SourceAgentUUID != deps_.agentUUID && setup.DestinationAgentUUID != deps_.agentUUID) {
    return Errorf("agent {} is not part of tunnel {}", deps_.agentUUID, setup.TunnelUUID);
  }
  if (setup.LocalPort < 1 || setup.LocalPort > 65535) return Errorf("invalid local port {}", setup.LocalPort);
  // A bind address outside loopback is not an error: it is overridden with a warning, and an empty
  // one silently becomes 127.0.0.1.
  if (setup.BindAddress.empty()) {
    setup.BindAddress = kLoopbackBind;
  } else if (!isLoopbackBind(setup.BindAddress)) {
    deps_.log("warn", fmt::format("Security: bind address {} is not loopback, forcing 127.0.0.1", setup.BindAddress));
    setup.BindAddress = kLoopbackBind;
  }
  // The index goes into the message, so a bad third host reads "invalid allowed target 2 host".
  for (std::size_t i = 0; i < setup.AllowedTargets.size(); ++i) {
    if (Error err = validateAllowedTargetHost(setup.AllowedTargets[i].Host)) {
      return Wrapf(err, "invalid allowed target {} host", i);
    }
  }
  return Error();
}

// Fails without side effects when validation fails, or when there is no live persistent tunnel. A
// set-up for a UUID already recorded replaces the stored record.
Awaitable<Error> PermanentTunnels::SetupPermanentTunnel(PermanentTunnelSetup setup) {
  if (Error err = validate(setup)) co_return err;
  const std::string uuid = setup.TunnelUUID;
  deps_.log("debug", fmt::format("Setting up permanent tunnel {} ({}) via persistent tunnel", uuid, setup.Name));

  // An unset persistentTunnel function is treated the same as no tunnel.
  auto persistent = deps_.persistentTunnel ? deps_.persistentTunnel() : nullptr;
  if (!persistent || !persistent->HasLiveSession()) {
    co_return Errorf("persistent tunnel not available, cannot setup permanent tunnel {}", uuid);
  }
  // The manager is created on the executor of the calling coroutine. If it already exists,
  // persistent is dropped and the manager keeps the tunnel it follows.
  auto manager = getOrCreatePermanentManager(co_await asio::this_coro::executor, std::move(persistent));
  if (!manager) co_return Wrapf(manager.error(), "failed to create manager");

  // The jump proxy URLs and the JWT stay here: the manager reaches the destination
  // through the persistent tunnel.
  permanent::PermanentTunnelConfig config{.UUID = uuid,
                                          .Name = setup.Name,
                                          .OrgID = setup.OrgID,
                                          .SourceAgentUUID = setup.SourceAgentUUID,
                                          .DestinationAgentUUID = setup.DestinationAgentUUID,
                                          .LocalPort = static_cast<int>(setup.LocalPort),
                                          .BindAddress = setup.BindAddress,
                                          .JumpProxyUUID = setup.JumpProxyUUID,
                                          .Status = setup.Status};
  config.AllowedTargets = setup.AllowedTargets;

  {
    // Recorded before establishing, so a concurrent synchronisation, which sets up only
    // assignments missing from this map, does not start the tunnel again. The lock is released
    // before the await.
    std::unique_lock lock(permanentConfigsMu_);
    permanentConfigs_[uuid] = std::move(setup);
  }
  auto establishing = (*manager)->EstablishPermanentTunnel(std::move(config));
  if (Error err = co_await std::move(establishing)) {
    // Removes the record again so a failed tunnel is not counted as running. If a close already
    // removed it, this erase does nothing.
    std::unique_lock lock(permanentConfigsMu_);
    permanentConfigs_.erase(uuid);
    co_return Wrapf(err, "failed to establish tunnel");
  }
  deps_.log("debug", fmt::format("Permanent tunnel {} established successfully", uuid));
  co_return Error();
}

// Runs under the exclusive lock, so two concurrent set-ups cannot both create a manager. After
// Stop every call fails here.
Result<std::shared_ptr<permanent::PermanentTunnelManager>> PermanentTunnels::getOrCreatePermanentManager(
    const asio::any_io_executor& executor, std::shared_ptr<permanent::PersistentStreams> persistentTunnel) {
  std::unique_lock lock(permanentManagersMu_);
  if (stopped_) return Error::New("permanent tunnels stopped");
  // A manager that exists follows the persistent tunnel through UpdatePersistentTunnel.
  if (auto found = permanentManagers_.find(kPersistentManagerKey); found != permanentManagers_.end()) {
    return found->second;
  }
  auto manager = permanent::PermanentTunnelManager::NewPermanentTunnelManager(executor, deps_.agentUUID,
                                                                              std::move(persistentTunnel), deps_.time);
  permanentManagers_.emplace(kPersistentManagerKey, manager);
  deps_.log("debug", "Created permanent tunnel manager backed by persistent tunnel");
  return manager;
}

// The record is erased even when no manager holds the tunnel. A UUID that is unknown everywhere
// therefore ends as a warning and a success, not an error.
Awaitable<Error> PermanentTunnels::ClosePermanentTunnel(std::string tunnelUUID) {
  if (Error err = validateTunnelUUID(tunnelUUID)) co_return err;
  deps_.log("debug", fmt::format("Closing permanent tunnel {}", tunnelUUID));
  {
    std::unique_lock lock(permanentConfigsMu_);
    permanentConfigs_.erase(tunnelUUID);
  }
  std::shared_ptr<permanent::PermanentTunnelManager> owner;
  {
    // Only the search runs under the shared lock. The close itself is awaited after the lock is
    // released, keeping the owner alive through its shared_ptr.
    std::shared_lock lock(permanentManagersMu_);
    for (const auto& [key, manager] : permanentManagers_) {
      if (manager->GetTunnel(tunnelUUID)) {
        owner = manager;
        break;
      }
    }
  }
  if (!owner) {
    deps_.log("warn", fmt::format("Permanent tunnel {} not found in any manager", tunnelUUID));
    co_return Error();
  }
  auto closing = owner->ClosePermanentTunnel(tunnelUUID);
  co_return co_await std::move(closing);
}

// The lambdas hold only a weak reference, so the commands never keep this object alive. Once it is
// destroyed, each call returns "permanent tunnels stopped" without doing anything.
PermanentTunnelOperations PermanentTunnels::Operations(std::weak_ptr<PermanentTunnels> tunnels) {
  return {.setup = [tunnels](PermanentTunnelSetup setup) -> Awaitable<Error> {
            auto self = tunnels.lock();
            if (!self) co_return Error::New("permanent tunnels stopped");
            auto settingUp = self->SetupPermanentTunnel(std::move(setup));
            co_return co_await std::move(settingUp);
          },
          .close = [tunnels](std::string tunnelUUID) -> Awaitable<Error> {
            auto self = tunnels.lock();
            if (!self) co_return Error::New("permanent tunnels stopped");
            auto closing = self->ClosePermanentTunnel(std::move(tunnelUUID));
            co_return co_await std::move(closing);
          }};
}

// The timer cancels only the child scope, so a fetch timing out after 30 s ends this call without
// cancelling the caller's stop.
Awaitable<Result<std::vector<providers::PermanentTunnelAssignment>>> PermanentTunnels::fetchAssignments(
    CancelScopePtr stop) {
  // The limit cancels a scope of the call's own; the feature's stop cancels it too.
  auto limited = stop->Child();
  auto timer = deps_.time->MakeTimer(co_await asio::this_coro::executor);
  timer->ExpiresAt(deps_.time->After(kFetchLimit));
  timer->async_wait([limited](ErrorCode ec) {
    if (!ec) limited->Cancel();
  });
  auto fetching = deps_.client->GetAssignedPermanentTunnels(limited, deps_.agentUUID);
  auto assignments = co_await std::move(fetching);
  // Cancelling the timer makes its handler run with an error code, so a fetch that finished in
  // time does not cancel the child scope afterwards.
  timer->Cancel();
  co_return assignments;
}

Awaitable<void> PermanentTunnels::ResumePermanentTunnels(CancelScopePtr stop) {
  using asio::experimental::awaitable_operators::operator||;
  // The sleep races the stop scope. Alternative 0 of the result means the 5 s elapsed first, and
  // alternative 1 means stop fired first.
  auto pause = deps_.time->Sleep(kResumeDelay);
  auto stopped = stop->Wait();
  auto waiting = std::move(pause) || std::move(stopped);
  const auto woken = co_await std::move(waiting);
  // IsCancelled covers a stop that fired as the sleep ended. With no client there is nothing to
  // resume.
  if (woken.index() == 1 || stop->IsCancelled() || !deps_.client) co_return;

  deps_.log("debug", "Resuming permanent tunnels...");
  auto fetching = fetchAssignments(stop);
  auto assignments = co_await std::move(fetching);
  if (!assignments) {
    deps_.log("warn", fmt::format("Failed to fetch assigned permanent tunnels: {}", assignments.error()));
    co_return;
  }
  if (assignments->empty()) {
    deps_.log("debug", "No permanent tunnels assigned to this agent");
    co_return;
  }
  deps_.log("debug", fmt::format("Found {} assigned permanent tunnel(s)", assignments->size()));
  std::size_t established = 0;
  // Tunnels are set up one after another, and a failure is logged and skipped. With three
  // assignments and one failure, the summary reads "Established 2/3".
  for (const auto& assignment : *assignments) {
    auto settingUp = SetupPermanentTunnel(SetupFromAssignment(assignment));
    if (Error err = co_await std::move(settingUp)) {
      deps_.log("warn", fmt::format("Failed to establish permanent tunnel {}: {}", assignment.TunnelUUID, err));
      sentry::CaptureError(err, {{"component", "tunnels"}, {"operation", "resume_tunnels"}});
      continue;
    }
    ++established;
  }
  deps_.log("debug", fmt::format("Established {}/{} permanent tunnel(s)", established, assignments->size()));
}

// A failed fetch changes nothing. A successful fetch with an empty list closes every recorded
// tunnel.
Awaitable<void> PermanentTunnels::SyncPermanentTunnels(CancelScopePtr stop) {
  if (!deps_.client) co_return;
  auto fetching = fetchAssignments(stop);
  auto assignments = co_await std::move(fetching);
  if (!assignments) {
    deps_.log("debug", fmt::format("Failed to fetch tunnel assignments: {}", assignments.error()));
    co_return;
  }
  std::set<std::string> assigned;
  for (const auto& assignment : *assignments) assigned.insert(assignment.TunnelUUID);

  // UUIDs are collected under the shared lock and closed after it is released, because
  // ClosePermanentTunnel takes the same lock exclusively and awaits.
  std::vector<std::string> removed;
  {
    std::shared_lock lock(permanentConfigsMu_);
    for (const auto& [uuid, setup] : permanentConfigs_) {
      if (!assigned.contains(uuid)) removed.push_back(uuid);
    }
  }
  for (const auto& uuid : removed) {
    deps_.log("debug", fmt::format("Tunnel {} no longer assigned, closing", uuid));
    auto closing = ClosePermanentTunnel(uuid);
    if (Error err = co_await std::move(closing)) {
      deps_.log("warn", fmt::format("Failed to close permanent tunnel {}: {}", uuid, err));
    }
  }

  // Collected after the closes, from the map as it now stands. The pointers stay valid because
  // *assignments outlives the loop below.
  std::vector<const providers::PermanentTunnelAssignment*> added;
  {
    std::shared_lock lock(permanentConfigsMu_);
    for (const auto& assignment : *assignments) {
      // Tunnels already recorded are left untouched, even when their assignment has changed.
      if (!permanentConfigs_.contains(assignment.TunnelUUID)) added.push_back(&assignment);
    }
  }
  for (const auto* assignment : added) {
    deps_.log("debug", fmt::format("New tunnel {} detected, establishing", assignment->TunnelUUID));
    auto settingUp = SetupPermanentTunnel(SetupFromAssignment(*assignment));
    if (Error err = co_await std::move(settingUp)) {
      deps_.log("warn", fmt::format("Failed to establish new tunnel {}: {}", assignment->TunnelUUID, err));
    }
  }
}

// Works on a snapshot taken under the lock. With no manager yet, the new tunnel is passed to
// nobody, and a later set-up creates the manager from whichever tunnel is current then.
void PermanentTunnels::UpdatePersistentTunnel(std::shared_ptr<permanent::PersistentStreams> persistentTunnel) {
  for (const auto& manager : managers()) manager->UpdatePersistentTunnel(persistentTunnel);
}

Awaitable<void> PermanentTunnels::Stop() {
  std::map<std::string, std::shared_ptr<permanent::PermanentTunnelManager>, std::less<>> stopping;
  {
    // Setting stopped_ and emptying the map under one lock makes any set-up that reaches
    // getOrCreatePermanentManager afterwards fail. The managers are then stopped with the lock
    // released.
    std::unique_lock lock(permanentManagersMu_);
    stopped_ = true;
    stopping = std::exchange(permanentManagers_, {});
  }
  for (const auto& [key, manager] : stopping) {
    deps_.log("debug", fmt::format("Stopping permanent tunnel manager for {}", key));
    co_await manager->Stop();
  }
  // Records are cleared only after every manager has stopped.
  std::unique_lock lock(permanentConfigsMu_);
  permanentConfigs_.clear();
}

// Copies the shared_ptrs so callers can use the managers without holding the lock.
std::vector<std::shared_ptr<permanent::PermanentTunnelManager>> PermanentTunnels::managers() const {
  std::shared_lock lock(permanentManagersMu_);
  std::vector<std::shared_ptr<permanent::PermanentTunnelManager>> out;
  for (const auto& [key, manager] : permanentManagers_) out.push_back(manager);
  return out;
}

std::size_t PermanentTunnels::ConfigCount() const {
  std::shared_lock lock(permanentConfigsMu_);
  return permanentConfigs_.size();
}

std::size_t PermanentTunnels::ManagerCount() const {
  std::shared_lock lock(permanentManagersMu_);
  return permanentManagers_.size();
}

bool PermanentTunnels::HasConfig(const std::string& tunnelUUID) const {
  std::shared_lock lock(permanentConfigsMu_);
  return permanentConfigs_.contains(tunnelUUID);
}

// Produces one JSON object per tunnel of each manager, and an empty array when no manager exists.
boost::json::array PermanentTunnels::Counters() const {
  boost::json::array out;
  for (const auto& manager : managers()) {
    for (const auto& c : manager->Counters()) {
      out.push_back(boost::json::object{{"tunnel_uuid", c.UUID},
                                        {"name", c.Name},
                                        {"role", c.AgentRole},
                                        {"connections", c.Connections},
                                        {"active_connections", c.ActiveConnections},
                                        {"bytes_to_target", c.BytesToTarget},
                                        {"bytes_from_target", c.BytesFromTarget},
                                        {"refusals", c.Refusals}});
    }
  }
  return out;
}

}  // namespace corvane::tunnels
