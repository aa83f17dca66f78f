#pragma once
// TunnelsFeature: the one feature of this subprocess and the owner of all tunnel state.
// It coordinates small parts, each tested on its own: the agent's commands
// (PrepareSessionCommand, PersistentTunnelCommands, PermanentTunnelCommands) and the
// status messages back (AgentStatus), the session start (SessionStarter, over the
// SessionTransports seam), the session map (SessionRegistry), the serving of a session's
// streams (session_streams.h) and the persistent tunnel reference (PersistentTunnelSlot).
//
// Each part has its own lock; locks are taken one at a time and never across a
// co_await or a network call. Services that arrive later add their own members and
// plug into Start and Stop in the fixed order.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "core/cancel_scope.h"
#include "core/task_group.h"
#include "core/time.h"
#include "core/time_source.h"
#include "platform/host_platform.h"
#include "supervisor/feature.h"
#include "supervisor/runtime.h"
#include "tunnels/agent_status.h"
#include "tunnels/log_sink.h"
#include "tunnels/permanent_commands.h"
#include "tunnels/permanent_tunnels.h"
#include "tunnels/persistent_commands.h"
#include "tunnels/persistent_tunnel_slot.h"
#include "tunnels/requests.h"
#include "tunnels/session_commands.h"
#include "tunnels/session_registry.h"
#include "tunnels/session_start.h"
#include "tunnels/session_streams.h"
#include "tunnels/session_transports.h"
#include "tunnels/session_tunnel.h"
#include "tunnels/tunnel_config.h"

namespace corvane::ipc {
class Client;
class ControlHandler;
struct Message;
}  // namespace corvane::ipc
namespace corvane::appliance {
class Client;
}
namespace corvane::kdcproxy {
class Handler;
}
namespace corvane::fileserver {
class Server;
}
namespace corvane::ssh {
class Server;
}
namespace corvane::providers {
class ManagementClient;
}

namespace corvane::tunnels {

inline constexpr std::string_view kFeatureName = "corvane-tunnels";

class TunnelsFeature final : public supervisor::Feature, public std::enable_shared_from_this<TunnelsFeature> {
 public:
  static std::shared_ptr<TunnelsFeature> NewTunnelsFeature();

  void SetRuntime(supervisor::SubprocessRuntime* runtime) { runtime_ = runtime; }

  std::string Name() const override { return std::string(kFeatureName); }
  std::string Version() const override;
  Awaitable<Error> Start(CancelScopePtr ctx) override;
  Awaitable<Error> Stop() override;

  bool IsRunning() const { return running_.load() == 1; }

 private:
  TunnelsFeature();

  void log(std::string_view level, std::string_view message,
           std::source_location loc = std::source_location::current()) const;
  // The feature's log for its parts; it does not keep the feature alive.
  LogSink logSink();

  // The parts that serve the agent's commands; made by Start once the configuration is known.
  void assembleParts();

  // The pipe client and control handler (ipc_setup.cpp).
  Awaitable<Error> initIPCClient(const asio::any_io_executor& executor);
  void registerFeatureHandlers(ipc::Client& client);
  std::shared_ptr<AgentPipe> agentPipe();
  boost::json::object healthFigures();
  static Awaitable<Error> stopForAgent(std::weak_ptr<TunnelsFeature> weak, bool graceful);

  // Sessions (session_run.cpp; the start is the SessionStarter's).
  Awaitable<Error> startSessionTunnel(SessionTunnelRequest request);
  static Awaitable<void> handleNormalSession(std::shared_ptr<TunnelsFeature> self,
                                             std::shared_ptr<SessionTunnel> session);
  SessionServices sessionServices();
  Awaitable<void> cleanupSessionTunnel(std::shared_ptr<SessionTunnel> session);

  // Shell-mode sessions and the built-in SSH server (shell_session.cpp).
  Awaitable<Result<std::shared_ptr<ssh::Server>>> getOrCreateSSHServer(const SessionTunnelRequest& request);
  Awaitable<void> tryShutdownSSHServer(std::shared_ptr<SessionTunnel> session);
  Awaitable<void> stopSSHServer();
  static Awaitable<void> handleShellModeSession(std::shared_ptr<TunnelsFeature> self,
                                                std::shared_ptr<SessionTunnel> session,
                                                std::shared_ptr<ssh::Server> server);

  // The periodic health check (health_check.cpp).
  static Awaitable<void> healthCheckLoop(std::shared_ptr<TunnelsFeature> self);
  Awaitable<void> performHealthCheck();

  // The persistent tunnel's routers and the permanent tunnels' counters, for the status details.
  boost::json::object persistentTunnelDetails();

  supervisor::SubprocessRuntime* runtime_ = nullptr;
  std::shared_ptr<platform::HostPlatform> platform_;
  TunnelConfig config_;
  std::string agentUUID_;
  std::shared_ptr<appliance::Client> applianceClient_;
  // The management API client; absent when the API is not configured.
  std::shared_ptr<providers::ManagementClient> client_;

  std::mutex ipcClientMu_;  // makes taking the client at stop one atomic step
  std::shared_ptr<ipc::Client> ipcClient_;
  std::string ipcSocket_;
  std::shared_ptr<ipc::ControlHandler> controlHandler_;

  SessionRegistry sessions_;
  const std::shared_ptr<PersistentTunnelSlot> persistentTunnel_ = std::make_shared<PersistentTunnelSlot>();
  // How sessions reach the jump proxy; set by Start.
  std::shared_ptr<SessionTransports> transports_;
  std::shared_ptr<fileserver::Server> fileServer_;
  // The SOCKS5 proxies of "web" and "dbclient" sessions, stopped at the feature's stop.
  const std::shared_ptr<sessionproxy::ProxyManager> proxies_;
  // The KDC proxy of every session's auxiliary Kerberos streams (its KDC cache is shared).
  const std::shared_ptr<const kdcproxy::Handler> kkdcpHandler_;

  std::shared_ptr<const AgentStatus> status_;
  std::unique_ptr<SessionStarter> starter_;
  std::unique_ptr<PrepareSessionCommand> prepareSession_;
  std::unique_ptr<PersistentTunnelCommands> persistentCommands_;
  std::unique_ptr<PermanentTunnelCommands> permanentCommands_;
  // The permanent tunnels this agent runs, their manager and their assignments.
  std::shared_ptr<PermanentTunnels> permanentTunnels_;

  // Created with the first shell-mode session; the lock is never held across a co_await.
  std::mutex sshServerMu_;
  std::shared_ptr<ssh::Server> sshServer_;

  std::atomic<int32_t> running_{0};
  CancelScopePtr scope_;
  TaskGroup tasks_;
  std::shared_ptr<const Clock> clock_ = DefaultClock();
  TimeSourcePtr time_ = DefaultTimeSource();
};

}  // namespace corvane::tunnels
