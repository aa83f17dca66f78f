#include "tunnels/resilient_acceptor.h"

#include <mutex>

#include "logger/logger.h"
#include "mtls/tunnel.h"
#include "tunnels/feature.h"

namespace corvane::tunnels {

namespace {

class ResilientAcceptor final : public StreamAcceptor, public std::enable_shared_from_this<ResilientAcceptor> {
 public:
  ResilientAcceptor(std::shared_ptr<StreamAcceptor> inner, std::weak_ptr<SessionTunnel> session,
                    std::weak_ptr<TunnelsFeature> feature)
      : inner_(std::move(inner)), session_(std::move(session)), feature_(std::move(feature)) {}

  Awaitable<Result<Stream>> Accept() override { return accept(shared_from_this()); }
  void Close() override { current()->Close(); }
  bool IsClosed() const override { return current()->IsClosed(); }

 private:
  std::shared_ptr<StreamAcceptor> current() const {
    std::lock_guard lock(mu_);
    return inner_;
  }

  static Awaitable<Result<Stream>> accept(std::shared_ptr<ResilientAcceptor> self) {
    auto inner = self->current();
    auto accepted = co_await inner->Accept();
    if (accepted.ok()) co_return accepted;

    auto session = self->session_.lock();
    auto feature = self->feature_.lock();
    {
      // One fallback per session, even when several accepts fail together.
      std::lock_guard lock(self->mu_);
      if (self->fellBack_ || !session || !feature || session->cancel->IsCancelled()) co_return accepted;
      self->fellBack_ = true;
    }
    logger::LogWarnf("Session {}: persistent tunnel acceptor failed ({}), attempting per-session mTLS fallback",
                     session->SessionID, accepted.error());
    auto fallback = co_await feature->establishPerSessionFallback(session);
    if (!fallback.ok()) {
      logger::LogErrorf("Session {}: per-session mTLS fallback failed: {}", session->SessionID, fallback.error());
      co_return accepted;
    }
    logger::LogInfof("Session {}: per-session mTLS fallback succeeded, resuming session", session->SessionID);
    {
      std::lock_guard lock(self->mu_);
      self->inner_ = fallback->acceptor;
    }
    session->SetTransport(fallback->tunnel, false);
    co_return co_await fallback->acceptor->Accept();
  }

  mutable std::mutex mu_;  // guards inner_ and fellBack_
  std::shared_ptr<StreamAcceptor> inner_;
  const std::weak_ptr<SessionTunnel> session_;
  const std::weak_ptr<TunnelsFeature> feature_;
  bool fellBack_ = false;
};

}  // namespace

std::shared_ptr<StreamAcceptor> NewResilientAcceptor(std::shared_ptr<StreamAcceptor> inner,
                                                     std::weak_ptr<SessionTunnel> session,
                                                     std::weak_ptr<TunnelsFeature> feature) {
  return std::make_shared<ResilientAcceptor>(std::move(inner), std::move(session), std::move(feature));
}

}  // namespace corvane::tunnels
