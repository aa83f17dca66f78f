// The feature's pipe client and control handler: the message types it registers, the
// control callbacks and health figures, and the handlers of its own messages.

#include <fmt/format.h>

#include <array>

#include "ipc/client.h"
#include "ipc/control_handler.h"
#include "tunnels/feature.h"

namespace corvane::tunnels {

namespace {

// The types announced at registration, in this order. "stop_persistent_tunnel" is
// handled too, although the agent is not told so.
constexpr std::array<std::string_view, 11> kMessageTypes = {"prepare_session",
                                                            "permanent_tunnel_setup",
                                                            "permanent_tunnel_close",
                                                            "establish_persistent_tunnel",
                                                            "update_persistent_tunnel_jwt",
                                                            "welcome",
                                                            "ipc_health_check",
                                                            "ipc_stop",
                                                            "ipc_pause",
                                                            "ipc_resume",
                                                            "ipc_status"};

// How the pipe client logs: through the runtime.
class TunnelLogger final : public ipc::Logger {
 public:
  explicit TunnelLogger(const supervisor::SubprocessRuntime* runtime) : runtime_(runtime) {}
  void Log(ipc::LogLevel level, std::string_view message) override {
    if (runtime_ == nullptr) return;
    static constexpr std::string_view kWords[] = {"debug", "info", "warn", "error"};
    runtime_->Log(kWords[static_cast<int>(level)], message);
  }

 private:
  const supervisor::SubprocessRuntime* runtime_;
};

// A handler of one of the feature's parts.
using FeatureHandler = Awaitable<Error> (*)(TunnelsFeature& feature, const ipc::Message& message);

// Handlers hold the feature weakly: the client may outlive it by its bounded close.
Awaitable<Error> callFeature(std::weak_ptr<TunnelsFeature> weak, FeatureHandler handler, const ipc::Message& message) {
  auto self = weak.lock();
  if (!self) co_return Error();
  auto handling = handler(*self, message);
  co_return co_await std::move(handling);
}

}  // namespace

Awaitable<Error> TunnelsFeature::initIPCClient(const asio::any_io_executor& executor) {
  ipc::ClientConfig config;
  config.SocketPath = ipcSocket_;
  config.Name = Name();
  config.Version = Version();
  config.MessageTypes.assign(kMessageTypes.begin(), kMessageTypes.end());
  config.Logger = std::make_shared<TunnelLogger>(runtime_);
  config.ReconnectDelay = std::chrono::seconds(5);
  config.MaxReconnectDelay = std::chrono::seconds(60);
  // The client's life is not the feature's: Stop closes it in its turn, after it has
  // written its last replies. Only the wait for the agent ends with the feature.
  auto client = ipc::Client::NewClient(executor, std::move(config), nullptr);

  auto control = ipc::ControlHandler::NewControlHandler(Name(), Version());
  control->SetClient(client);
  control->SetFeatures({"session_tunnels", "permanent_tunnels", "shell_mode", "socks5_proxy"});
  const std::weak_ptr<TunnelsFeature> weak = weak_from_this();
  control->SetStopCallback(
      [weak](bool graceful, std::chrono::nanoseconds /*timeout*/) { return stopForAgent(weak, graceful); });
  control->SetPauseCallback([weak] {
    if (auto self = weak.lock()) self->log("debug", "Tunnels paused - not accepting new connections");
    return Error();
  });
  control->SetResumeCallback([weak] {
    if (auto self = weak.lock()) self->log("debug", "Tunnels resumed");
    return Error();
  });
  control->SetHealthCheckCallback([weak] {
    auto self = weak.lock();
    return self ? self->healthFigures() : boost::json::object();
  });
  control->SetDetailsCallback([weak] {
    auto self = weak.lock();
    return self ? self->persistentTunnelDetails() : boost::json::object();
  });
  control->RegisterHandlers(*client);
  controlHandler_ = control;
  registerFeatureHandlers(*client);

  {
    std::lock_guard lock(ipcClientMu_);
    ipcClient_ = client;
  }
  // Connect retries until it succeeds; it fails only once the client is cancelled,
  // which a stop of the feature (a signal, say) does while it is still waiting.
  // A stop that comes through the connected client itself (the agent's stop request,
  // answered before Connect returns here) must leave the client to close in its turn,
  // with its reply: only a client still waiting for the agent is abandoned.
  auto abandonOnStop = scope_->OnCancel([client] {
    if (!client->IsConnected()) client->Cancel();
  });
  const Error connectErr = co_await client->Connect();
  abandonOnStop.Reset();
  if (Error err = connectErr) {
    log("warn", fmt::format("Failed to connect IPC client: {}", err));
    std::lock_guard lock(ipcClientMu_);
    if (ipcClient_ == client) ipcClient_.reset();
  }
  co_return Error();
}

void TunnelsFeature::registerFeatureHandlers(ipc::Client& client) {
  // Each part belongs to the feature; a handler reaches it only while the feature lives.
  const std::weak_ptr<TunnelsFeature> weak = weak_from_this();
  const auto route = [&client, weak](std::string_view type, FeatureHandler handler) {
    client.RegisterHandler(std::string(type), [weak, handler](const ipc::Message& message) {
      return callFeature(weak, handler, message);
    });
  };
  route("prepare_session", [](TunnelsFeature& f, const ipc::Message& m) { return f.prepareSession_->Handle(m); });
  route("permanent_tunnel_setup",
        [](TunnelsFeature& f, const ipc::Message& m) { return f.permanentCommands_->HandleSetup(m); });
  route("permanent_tunnel_close",
        [](TunnelsFeature& f, const ipc::Message& m) { return f.permanentCommands_->HandleClose(m); });
  route("establish_persistent_tunnel",
        [](TunnelsFeature& f, const ipc::Message& m) { return f.persistentCommands_->HandleEstablish(m); });
  route("stop_persistent_tunnel",
        [](TunnelsFeature& f, const ipc::Message& m) { return f.persistentCommands_->HandleStop(m); });
  route("update_persistent_tunnel_jwt",
        [](TunnelsFeature& f, const ipc::Message& m) { return f.persistentCommands_->HandleUpdateJWT(m); });
  route("welcome", [](TunnelsFeature& f, const ipc::Message&) -> Awaitable<Error> {
    f.log("debug", "Connected to corvane-agent via IPC");
    co_return Error();
  });
}

std::shared_ptr<AgentPipe> TunnelsFeature::agentPipe() {
  // The pipe client of the moment; it changes at start and stop.
  class FeaturePipe final : public AgentPipe {
   public:
    explicit FeaturePipe(std::weak_ptr<TunnelsFeature> feature) : feature_(std::move(feature)) {}
    std::optional<Error> Send(std::string_view type, const boost::json::value& payload,
                              bool requireConnected) override {
      auto self = feature_.lock();
      if (!self) return std::nullopt;
      std::shared_ptr<ipc::Client> client;
      {
        std::lock_guard lock(self->ipcClientMu_);
        client = self->ipcClient_;
      }
      if (!client || (requireConnected && !client->IsConnected())) return std::nullopt;
      return client->SendTyped(type, payload);
    }

   private:
    const std::weak_ptr<TunnelsFeature> feature_;
  };
  return std::make_shared<FeaturePipe>(weak_from_this());
}

Awaitable<Error> TunnelsFeature::stopForAgent(std::weak_ptr<TunnelsFeature> weak, bool graceful) {
  auto self = weak.lock();
  if (!self) co_return Error();
  if (graceful) self->log("debug", "Graceful shutdown: waiting for active tunnels to close");
  co_return co_await self->Stop();
}

boost::json::object TunnelsFeature::persistentTunnelDetails() {
  boost::json::object details;
  if (permanentTunnels_) details["permanent_tunnels"] = permanentTunnels_->Counters();
  auto persistent = persistentTunnel_->Get();
  if (!persistent) return details;
  boost::json::object routers;
  for (const auto& [name, counters] : persistent->RouterFigures()) {
    routers[name] = boost::json::object{{"delivered", counters.delivered},
                                        {"backpressure_waits", counters.backpressureWaits},
                                        {"drops_overflow", counters.dropsOverflow},
                                        {"drops_closed", counters.dropsClosed}};
  }
  details["persistent_tunnel_routers"] = std::move(routers);
  return details;
}

boost::json::object TunnelsFeature::healthFigures() {
  boost::json::object figures;
  figures["active_session_tunnels"] = static_cast<int64_t>(sessions_.Size());
  figures["permanent_tunnel_managers"] =
      static_cast<int64_t>(permanentTunnels_ ? permanentTunnels_->ManagerCount() : 0);
  {
    const std::lock_guard lock(sshServerMu_);
    figures["ssh_server_running"] = sshServer_ != nullptr;
  }
  auto persistent = persistentTunnel_->Get();
  if (!persistent) {
    figures["persistent_tunnel_state"] = "not_configured";
    figures["persistent_tunnel_target_url"] = "";
  } else {
    figures["persistent_tunnel_state"] = persistent->HasLiveSession() ? "connected" : "disconnected";
    figures["persistent_tunnel_target_url"] = persistent->JumpProxyURL();
  }
  return figures;
}

}  // namespace corvane::tunnels
