#pragma once
// TunnelsFeature: the one feature of this subprocess and the owner of all tunnel state.
//
// Each registry below has its own lock; locks are taken one at a time and never across
// a co_await or a network call. Registries whose services arrive with later subsystems
// (persistent tunnel, permanent tunnels, web proxies, SSH server, file transfer, KDC
// proxy, session verification, management API) are declared here with their locks so
// those subsystems plug into Start and Stop in the fixed order.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/cancel_scope.h"
#include "core/task_group.h"
#include "platform/host_platform.h"
#include "supervisor/feature.h"
#include "supervisor/runtime.h"
#include "tunnels/session_tunnel.h"
#include "tunnels/tunnel_config.h"

namespace corvane::ipc {
class Client;
}
namespace corvane::providers {
class ManagementClient;
}
namespace corvane::appliance {
class Client;
}
namespace corvane::mtls {
class PersistentAgentTunnel;
class PermanentTunnelManager;
}  // namespace corvane::mtls
namespace corvane::webproxy {
class ProxyManager;
}
namespace corvane::ssh {
class Server;
}
namespace corvane::fileserver {
class Server;
}
namespace corvane::kkdcp {
class Handler;
}

namespace corvane::tunnels {

inline constexpr std::string_view kFeatureName = "corvane-tunnels";
inline constexpr std::string_view kVersion = "v4.0.0";
inline constexpr std::string_view kBuildID = "501228c1";

struct PermanentTunnelSetup;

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
  TunnelsFeature() = default;

  void log(std::string_view level, std::string_view message,
           std::source_location loc = std::source_location::current()) const;
  Awaitable<Error> initIPCClient(const asio::any_io_executor& executor);

  supervisor::SubprocessRuntime* runtime_ = nullptr;
  std::shared_ptr<platform::HostPlatform> platform_;
  std::shared_ptr<providers::ManagementClient> client_;
  TunnelConfig config_;
  std::string agentUUID_;
  std::string agentKey_;  // secret: never logged
  std::shared_ptr<appliance::Client> applianceClient_;

  std::mutex ipcClientMu_;  // makes taking the client at stop one atomic step
  std::shared_ptr<ipc::Client> ipcClient_;
  std::string ipcSocket_;

  std::shared_mutex sessionTunnelsMu_;
  std::map<std::string, std::shared_ptr<SessionTunnel>> sessionTunnels_;

  std::shared_mutex permanentManagersMu_;
  std::map<std::string, std::shared_ptr<mtls::PermanentTunnelManager>> permanentManagers_;

  std::shared_mutex permanentConfigsMu_;
  std::map<std::string, std::shared_ptr<const PermanentTunnelSetup>> permanentConfigs_;

  std::shared_mutex persistentTunnelMu_;
  std::shared_ptr<mtls::PersistentAgentTunnel> persistentTunnel_;

  std::shared_ptr<webproxy::ProxyManager> proxyManager_;
  std::mutex sshServerMu_;
  std::shared_ptr<ssh::Server> sshServer_;
  std::shared_ptr<fileserver::Server> fileServer_;
  std::shared_ptr<kkdcp::Handler> kkdcpHandler_;

  std::atomic<int32_t> running_{0};
  CancelScopePtr ctx_;
  TaskGroup tasks_;
};

}  // namespace corvane::tunnels
