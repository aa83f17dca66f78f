/*
 * Adapts the jump proxy's mutual-TLS tunnel manager and the feature's persistent agent tunnel to
 * the SessionTransports seam. Connector makes a new mtls::TunnelManager for each session endpoint,
 * gives it the appliance client and the endpoint's trace, and wraps it in a ManagerConnector bound
 * to the session ID. Each of that connector's calls forwards to its manager. Persistent reads the
 * slot on every call and wraps the tunnel it holds in an AgentTunnelRoute, or returns null when
 * the slot is empty. The classes sit in an unnamed namespace, so NewMtlsSessionTransports is the
 * only name the file exports.
 */
#include "tunnels/mtls_transports.h"

#include "mtls/tunnel.h"
#include "mtls/tunnel_manager.h"

namespace corvane::tunnels {

namespace {

// Holds one manager for one session; the session ID is fixed at construction, so each notify and
// establish call names the same session.
class ManagerConnector final : public SessionConnector {
 public:
  ManagerConnector(std::shared_ptr<mtls::TunnelManager> manager, std::string sessionID)
      : manager_(std::move(manager)), sessionID_(std::move(sessionID)) {}

  Awaitable<Error> NotifyReady() override {
    // Each call named first: GCC 12 destroys temporaries of a co_await expression twice.
    auto notifying = manager_->NotifySessionReady(sessionID_);
    auto ready = co_await std::move(notifying);
    // On success the manager's ready result carries a value that is dropped here; only its error
    // reaches the caller.
    if (!ready.ok()) co_return ready.error();
    co_return Error();
  }
  Awaitable<Error> NotifyFailed(std::string reason) override {
    auto notifying = manager_->NotifySessionFailed(sessionID_, std::move(reason));
    co_return co_await std::move(notifying);
  }
  Awaitable<Result<std::shared_ptr<mtls::Tunnel>>> EstablishTunnel() override {
    auto establishing = manager_->EstablishTunnel(sessionID_);
    co_return co_await std::move(establishing);
  }

 private:
  const std::shared_ptr<mtls::TunnelManager> manager_;
  const std::string sessionID_;
};

// Keeps the tunnel it was built with even if the slot is later emptied or refilled, so a session
// registered through one route is unregistered on that same tunnel.
class AgentTunnelRoute final : public PersistentRoute {
 public:
  explicit AgentTunnelRoute(std::shared_ptr<mtls::PersistentAgentTunnel> tunnel) : tunnel_(std::move(tunnel)) {}

  bool HasLiveSession() const override { return tunnel_->HasLiveSession(); }
  std::string JumpProxyURL() const override { return tunnel_->JumpProxyURL(); }
  std::shared_ptr<StreamAcceptor> RegisterSession(const std::string& sessionID) override {
    return tunnel_->RegisterSession(sessionID);
  }
  void UnregisterSession(const std::string& sessionID) override { tunnel_->UnregisterSession(sessionID); }

 private:
  const std::shared_ptr<mtls::PersistentAgentTunnel> tunnel_;
};

class MtlsSessionTransports final : public SessionTransports {
 public:
  MtlsSessionTransports(std::shared_ptr<const PersistentTunnelSlot> persistent,
                        std::optional<netproxy::ProxyConfig> proxy, std::shared_ptr<appliance::Client> appliance)
      : persistent_(std::move(persistent)), proxy_(std::move(proxy)), appliance_(std::move(appliance)) {}

  Result<std::shared_ptr<SessionConnector>> Connector(const SessionEndpoint& endpoint) override {
    // A new manager is made on each call, so two sessions never share one, even with the same
    // endpoint URLs. On a creation error nothing is configured and the error is returned.
    auto created = mtls::TunnelManager::NewTunnelManager(endpoint.jumpProxyURL, endpoint.tunnelURL, endpoint.targetID,
                                                         endpoint.jwtToken, proxy_);
    if (!created.ok()) return created.error();
    (*created)->SetApplianceClient(appliance_);
    (*created)->SetTrace(endpoint.trace);
    return std::shared_ptr<SessionConnector>(std::make_shared<ManagerConnector>(*created, endpoint.sessionID));
  }

  std::shared_ptr<PersistentRoute> Persistent() override {
    auto tunnel = persistent_->Get();
    if (!tunnel) return nullptr;
    return std::make_shared<AgentTunnelRoute>(std::move(tunnel));
  }

 private:
  const std::shared_ptr<const PersistentTunnelSlot> persistent_;
  const std::optional<netproxy::ProxyConfig> proxy_;
  const std::shared_ptr<appliance::Client> appliance_;
};

}  // namespace

std::shared_ptr<SessionTransports> NewMtlsSessionTransports(std::shared_ptr<const PersistentTunnelSlot> persistent,
                                                            std::optional<netproxy::ProxyConfig> proxy,
                                                            std::shared_ptr<appliance::Client> appliance) {
  return std::make_shared<MtlsSessionTransports>(std::move(persistent), std::move(proxy), std::move(appliance));
}

}  // namespace corvane::tunnels
