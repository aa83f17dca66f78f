/*
 * Presents the persistent agent tunnel as PersistentStreams by forwarding each call to it
 * unchanged. The adapter shares ownership of the tunnel, so the tunnel stays alive as long as any
 * holder of the returned object.
 */
#include "mtls/persistent_tunnel.h"
#include "permanent/persistent_streams.h"

namespace corvane::permanent {

namespace {

class PersistentAgentTunnelStreams final : public PersistentStreams {
 public:
  explicit PersistentAgentTunnelStreams(std::shared_ptr<mtls::PersistentAgentTunnel> tunnel)
      : tunnel_(std::move(tunnel)) {}

  bool HasLiveSession() const override { return tunnel_->HasLiveSession(); }
  Awaitable<Result<Stream>> OpenStream(std::string name) override { return tunnel_->OpenStream(std::move(name)); }
  std::shared_ptr<StreamAcceptor> RegisterSession(const std::string& name) override {
    return tunnel_->RegisterSession(name);
  }
  void UnregisterSession(const std::string& name) override { tunnel_->UnregisterSession(name); }

 private:
  std::shared_ptr<mtls::PersistentAgentTunnel> tunnel_;
};

}  // namespace

std::shared_ptr<PersistentStreams> StreamsOf(std::shared_ptr<mtls::PersistentAgentTunnel> tunnel) {
  // A null tunnel yields null instead of an adapter whose every call would dereference a null
  // pointer.
  if (!tunnel) return nullptr;
  return std::make_shared<PersistentAgentTunnelStreams>(std::move(tunnel));
}

}  // namespace corvane::permanent
