/*
 * Assembles and runs the tunnels feature inside the subprocess runtime. Start reads the runtime's
 * configuration, builds the blocking dependencies off the event loop and creates the transports,
 * file server and command objects through assembleParts. It then connects to the agent over IPC
 * and spawns the background loops. The parts share the persistent-tunnel slot, the cancel scope
 * and the status sender, and they log through sinks that hold only a weak pointer to the feature.
 * Stop undoes this in a fixed order and waits for every task spawned into tasks_.
 */
#include "tunnels/feature.h"

#include <fmt/format.h>

#include "appliance/client.h"
#include "bootstrap/dependencies.h"
#include "core/blocking.h"
#include "fileserver/server.h"
#include "httpclient/transport.h"
#include "ipc/client.h"
#include "kdcproxy/handler.h"
#include "permanent/persistent_streams.h"
#include "providers/management_client.h"
#include "rootcerts/rootcerts.h"
#include "sentry/sentry.h"
#include "sessionproxy/proxy_manager.h"
#include "tunnels/mtls_transports.h"
#include "version.h"

namespace corvane::tunnels {

// The session registry logs through a raw this pointer; it is a member, so it cannot outlive the
// feature.
TunnelsFeature::TunnelsFeature()
    : sessions_(LogSink([this](std::string_view level, std::string_view message, std::source_location where) {
        log(level, message, where);
      })),
      proxies_(std::make_shared<sessionproxy::ProxyManager>()),
      kkdcpHandler_(kdcproxy::Handler::FromEnvironment()) {}

// The feature has to be owned by a shared_ptr, because its handlers and tasks call
// shared_from_this and weak_from_this.
std::shared_ptr<TunnelsFeature> TunnelsFeature::NewTunnelsFeature() {
  auto feature = std::shared_ptr<TunnelsFeature>(new TunnelsFeature());
  feature->platform_ = platform::NewHostPlatform();
  return feature;
}

std::string TunnelsFeature::Version() const { return fmt::format("{}-{}", kVersion, kBuildID); }

// Without a runtime, every message is dropped.
void TunnelsFeature::log(std::string_view level, std::string_view message, std::source_location loc) const {
  if (runtime_ != nullptr) runtime_->Log(level, message, loc);
}

// Each sink holds a weak pointer, so parts that keep it do not keep the feature alive; once the
// feature is destroyed, their messages are dropped.
LogSink TunnelsFeature::logSink() {
  return LogSink(
      [weak = weak_from_this()](std::string_view level, std::string_view message, std::source_location where) {
        if (auto self = weak.lock()) self->log(level, message, where);
      });
}

Awaitable<Error> TunnelsFeature::Start(CancelScopePtr parent) {
  const auto executor = co_await asio::this_coro::executor;
  // Without a runtime, or before the runtime has read its config, an empty Config is used. The
  // socket path below is then empty, and Start fails after assembling its parts.
  const env::Config cfg = runtime_ ? runtime_->GetConfig().value_or(env::Config{}) : env::Config{};
  ipcSocket_ = cfg.IPCSocket;
  config_.ProxyURL = cfg.ProxyURL;
  httpclient::SetProcessProxyURL(cfg.ProxyURL);
  if (!cfg.FeatureConfig.empty()) {
    // A bad feature config only warns; config_ keeps whatever DecodeTunnelConfig left in it, with
    // ProxyURL already set.
    if (Error e = DecodeTunnelConfig(cfg.FeatureConfig, config_)) {
      log("warn", fmt::format("Failed to parse tunnels config: {}", e));
    }
  }

  // Reading the host's identity may block (firmware tables, system tools), and so does
  // loading the trust stores from disk: both happen here, off the event loop, so that
  // later connections find the trust pools built.
  auto assemble = [cfg, platform = platform_] {
    (void)rootcerts::GetCACertPoolWithSystemCAs();
    // The pool returned above is discarded; that call is made only to build the trust pools now.
    return bootstrap::NewForSubprocess(cfg, platform, std::string(kVersion), std::string(kBuildID),
                                       std::chrono::seconds(0));
  };
  // Named, not a temporary: GCC 12 destroys temporaries of a co_await expression twice.
  auto deps = co_await RunBlocking(std::move(assemble));
  if (!deps.ok()) co_return Wrapf(deps.error(), "failed to initialize dependencies");
  agentUUID_ = deps->UUID;
  client_ = deps->Client;

  // The verification client is made only when both the URL and the key are set. Otherwise
  // applianceClient_ stays null, and the starter sees verificationConfigured as false.
  if (!cfg.ApplianceURL.empty() && !cfg.AgentKey.empty()) {
    auto appliance = appliance::Client::New({.BaseURL = cfg.ApplianceURL,
                                             .APIKey = cfg.AgentKey,
                                             .RequestTimeout = std::chrono::seconds(30),
                                             .Version = std::string(kVersion),
                                             .BuildID = std::string(kBuildID),
                                             .BIOSUUID = deps->BiosUUID,
                                             .AgentUUID = agentUUID_});
    if (!appliance.ok()) co_return Wrapf(appliance.error(), "failed to initialize appliance verification client");
    applianceClient_ = std::move(*appliance);
  }

  // Needs applianceClient_ and config_ settled, so it comes after both.
  transports_ = NewMtlsSessionTransports(persistentTunnel_, ProxyConfigOf(config_), applianceClient_);

  // Without a valid drive table the service still takes the file-transfer streams and
  // answers each request with the reason, so none is forwarded to a session's target.
  if (auto drives = fileserver::NewSystemDriveTable(); drives.ok()) {
    fileServer_ = fileserver::NewServer(*drives);
  } else {
    log("error", fmt::format("File transfer disabled: {}", drives.error()));
    fileServer_ = fileserver::NewUnavailableServer(drives.error());
  }

  // scope_ must exist before assembleParts, which hands it to the session starter as its parent.
  scope_ = parent->Child();
  assembleParts();
  // Set before connecting, so a Stop that arrives during the connect can clear it and be seen
  // below.
  running_ = 1;

  // This failure comes after the parts exist, so a later Stop finds them to tear down.
  if (ipcSocket_.empty()) co_return Error::New("IPC socket path not configured");

  if (Error e = co_await initIPCClient(executor)) co_return e;
  // The agent may ask us to stop as soon as we have registered, before the connect
  // returns here. The feature is then stopped, which is no start failure: the process
  // stays up as it does after any later stop request.
  if (running_.load() == 0) {
    log("debug", "Tunnels stopped during start-up");
    co_return Error();
  }
  std::shared_ptr<ipc::Client> client;
  {
    std::lock_guard lock(ipcClientMu_);
    client = ipcClient_;
  }
  // The client is read again under the lock, since Stop may have taken it out meanwhile.
  if (!client || !client->IsConnected()) {
    Error failed = Error::New("failed to connect to corvane-agent via IPC");
    // A start given up because the process is stopping is no failure worth reporting.
    if (!scope_->IsCancelled()) sentry::CaptureError(failed, {{"component", "tunnels"}, {"operation", "ipc_connect"}});
    co_return failed;
  }
  log("debug", fmt::format("Tunnels connected via IPC: {}", ipcSocket_));
  // The health check and the resume of permanent tunnels start only once the agent is connected.
  tasks_.Spawn(executor, healthCheckLoop(shared_from_this()));
  tasks_.Spawn(executor, permanentTunnels_->ResumePermanentTunnels(scope_));
  log("debug", fmt::format("Tunnels subprocess started for agent {} (unified tunnel + shell mode)", agentUUID_));
  co_return Error();
}

void TunnelsFeature::assembleParts() {
  // status_ is created first because the starter's mismatch callback, the prepare command and both
  // command sets all share it.
  status_ = std::make_shared<AgentStatus>(agentPipe(), clock_, logSink());
  starter_ = std::make_unique<SessionStarter>(SessionStartDeps{
      .sessions = &sessions_,
      .transports = transports_,
      .agentUUID = agentUUID_,
      .verificationConfigured = applianceClient_ != nullptr,
      .parent = scope_,
      .clock = clock_,
      .time = time_,
      .log = logSink(),
      .targetMismatch =
          [status = status_, slot = persistentTunnel_](std::string_view requiredURL) {
            // Uses the URL of the tunnel currently in the slot, or an empty string when there is
            // none.
            std::string established;
            if (auto persistent = slot->Get()) established = persistent->JumpProxyURL();
            status->PersistentTunnelTargetMismatch(requiredURL, established);
          },
      // The starter belongs to the feature, so the feature is alive while it runs.
      .sshServerFor = [this](const SessionTunnelRequest& request) { return getOrCreateSSHServer(request); },
      .runSession =
          [this](const asio::any_io_executor& executor, std::shared_ptr<SessionTunnel> session,
                 std::shared_ptr<ssh::Server> sshServer) {
            // A session with an SSH server runs in shell mode, otherwise as a normal session; both
            // are spawned into tasks_, which Stop waits on.
            if (sshServer) {
              tasks_.Spawn(executor,
                           handleShellModeSession(shared_from_this(), std::move(session), std::move(sshServer)));
            } else {
              tasks_.Spawn(executor, handleNormalSession(shared_from_this(), std::move(session)));
            }
          }});
  const std::weak_ptr<TunnelsFeature> weak = weak_from_this();
  prepareSession_ = std::make_unique<PrepareSessionCommand>(
      [weak](SessionTunnelRequest request) -> Awaitable<Error> {
        // The start holds the feature until it has returned.
        auto self = weak.lock();
        if (!self) co_return Error::New("tunnels feature stopped");
        auto starting = self->startSessionTunnel(std::move(request));
        co_return co_await std::move(starting);
      },
      status_, clock_, logSink());
  // The permanent tunnels read the persistent tunnel from the slot on demand; persistentCommands_
  // also pushes each new tunnel to them through the callback below.
  permanentTunnels_ = std::make_shared<PermanentTunnels>(
      PermanentTunnelsDeps{.agentUUID = agentUUID_,
                           .client = client_,
                           .persistentTunnel = [slot = persistentTunnel_] { return permanent::StreamsOf(slot->Get()); },
                           .time = time_,
                           .log = logSink()});
  persistentCommands_ = std::make_unique<PersistentTunnelCommands>(
      persistentTunnel_, ProxyConfigOf(config_), status_, logSink(),
      [permanent = permanentTunnels_](const std::shared_ptr<mtls::PersistentAgentTunnel>& tunnel) {
        permanent->UpdatePersistentTunnel(permanent::StreamsOf(tunnel));
      });
  permanentCommands_ =
      std::make_unique<PermanentTunnelCommands>(PermanentTunnels::Operations(permanentTunnels_), status_, logSink());
}

Awaitable<Error> TunnelsFeature::startSessionTunnel(SessionTunnelRequest request) {
  auto starting = starter_->Start(std::move(request));
  co_return co_await std::move(starting);
}

// Stops in a fixed order. running_ and the scope go first, so starts in progress see the stop. The
// IPC client goes next, so no new commands arrive. Then come the sessions, the tunnels, the
// proxies and the SSH server, and last the spawned tasks. Stop returns success on every path.
Awaitable<Error> TunnelsFeature::Stop() {
  running_ = 0;
  if (scope_) scope_->Cancel();

  std::shared_ptr<ipc::Client> client;
  {
    std::lock_guard lock(ipcClientMu_);
    // Taken out under the lock and closed outside it, so currentClient returns null from now on.
    client = std::exchange(ipcClient_, nullptr);
  }
  if (client) {
    log("debug", "Closing IPC connection");
    co_await client->Close();
  }

  sessions_.CancelAll();

  if (auto persistent = persistentTunnel_->Take()) {
    log("debug", "Stopping persistent agent tunnel");
    co_await persistent->Stop();
  }

  if (permanentTunnels_) {
    auto stoppingPermanent = permanentTunnels_->Stop();
    co_await std::move(stoppingPermanent);
  }

  proxies_->StopAll();

  auto stoppingSSH = stopSSHServer();
  co_await std::move(stoppingSSH);

  // Waited last, after everything the tasks depend on has been cancelled or stopped, so they can
  // end.
  co_await tasks_.Wait();
  log("debug", "Tunnels subprocess stopped");
  co_return Error();
}

}  // namespace corvane::tunnels
