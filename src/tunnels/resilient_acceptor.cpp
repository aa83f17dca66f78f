/*
 * Wraps a session's acceptor from the persistent tunnel so that a failed accept leads to at most
 * one per-session fallback. The mutex guards three things: the current inner acceptor, the closed
 * flag and the fell-back flag. Accept reads the current acceptor, and on failure claims the single
 * fallback and dials it outside the lock. It then installs the new acceptor only if neither Close
 * nor the session's cancel happened meanwhile, switches the session's transport and accepts from
 * the new acceptor. The session is held weakly, so the acceptor does not keep it alive.
 */
#include "tunnels/resilient_acceptor.h"

#include <mutex>

#include "logger/logger.h"
#include "mtls/tunnel.h"
#include "tunnels/session_tunnel.h"
#include "tunnels/transport_choice.h"

namespace corvane::tunnels {

namespace {

class ResilientAcceptor final : public StreamAcceptor, public std::enable_shared_from_this<ResilientAcceptor> {
 public:
  ResilientAcceptor(std::shared_ptr<StreamAcceptor> inner, std::weak_ptr<SessionTunnel> session,
                    std::shared_ptr<SessionTransports> transports)
      : inner_(std::move(inner)), session_(std::move(session)), transports_(std::move(transports)) {}

  // The coroutine takes a shared_ptr to the object, which keeps it alive across every suspension
  // of the accept.
  Awaitable<Result<Stream>> Accept() override { return accept(shared_from_this()); }

  // closed_ is set under the lock before the inner acceptor is closed outside it. Because install
  // refuses once closed_ is set, a fallback that finishes later closes its own tunnel instead of
  // being installed.
  void Close() override {
    std::shared_ptr<StreamAcceptor> inner;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      inner = inner_;
    }
    inner->Close();
  }

  // Returns true once Close was called. Otherwise it reports the state of the current inner
  // acceptor, which after a fallback is the new tunnel's acceptor.
  bool IsClosed() const override {
    std::shared_ptr<StreamAcceptor> inner;
    {
      std::lock_guard lock(mu_);
      if (closed_) return true;
      inner = inner_;
    }
    return inner->IsClosed();
  }

 private:
  std::shared_ptr<StreamAcceptor> current() const {
    std::lock_guard lock(mu_);
    return inner_;
  }

  // Installs the fallback's acceptor unless the session stopped while it was dialled.
  bool install(const std::shared_ptr<StreamAcceptor>& acceptor, const SessionTunnel& session) {
    std::lock_guard lock(mu_);
    if (closed_ || session.cancel->IsCancelled()) return false;
    inner_ = acceptor;
    return true;
  }

  static Awaitable<Result<Stream>> accept(std::shared_ptr<ResilientAcceptor> self) {
    auto inner = self->current();
    auto accepted = co_await inner->Accept();
    // A successful accept passes straight through, with no locking beyond reading the current
    // acceptor.
    if (accepted.ok()) co_return accepted;

    auto session = self->session_.lock();
    {
      // One fallback per session, even when several accepts fail together.
      std::lock_guard lock(self->mu_);
      // Every refusal returns the original failure. A second accept failing at the same time, or
      // one failing after the fallback was used, gets its own error back.
      if (self->fellBack_ || self->closed_ || !session || session->cancel->IsCancelled()) co_return accepted;
      self->fellBack_ = true;
    }
    logger::LogWarnf("Session {}: persistent tunnel acceptor failed ({}), attempting per-session mTLS fallback",
                     session->SessionID, accepted.error());
    auto establishing = EstablishPerSessionFallback(*self->transports_, *session);
    // The dial runs with the mutex released, so Close and IsClosed do not wait on the network.
    auto fallback = co_await std::move(establishing);
    if (!fallback.ok()) {
      logger::LogErrorf("Session {}: per-session mTLS fallback failed: {}", session->SessionID, fallback.error());
      co_return accepted;
    }
    // install checks under the same lock that Close takes, so a stop that arrives during the dial
    // is seen here.
    if (!self->install(fallback->acceptor, *session)) {
      // Nothing else knows of the new tunnel: left open, it would keep the session's
      // clean-up waiting and its connection up.
      logger::LogDebugf("Session {}: stopped during per-session mTLS fallback, closing the new tunnel",
                        session->SessionID);
      fallback->acceptor->Close();
      fallback->tunnel->Close();
      co_return accepted;
    }
    logger::LogInfof("Session {}: per-session mTLS fallback succeeded, resuming session", session->SessionID);
    session->SetTransport(fallback->tunnel, false);
    // This accept goes to the new acceptor directly. Later accepts reach it through current().
    co_return co_await fallback->acceptor->Accept();
  }

  mutable std::mutex mu_;  // guards inner_, closed_ and fellBack_
  std::shared_ptr<StreamAcceptor> inner_;
  const std::weak_ptr<SessionTunnel> session_;
  const std::shared_ptr<SessionTransports> transports_;
  bool closed_ = false;
  bool fellBack_ = false;
};

}  // namespace

std::shared_ptr<StreamAcceptor> NewResilientAcceptor(std::shared_ptr<StreamAcceptor> inner,
                                                     std::weak_ptr<SessionTunnel> session,
                                                     std::shared_ptr<SessionTransports> transports) {
  return std::make_shared<ResilientAcceptor>(std::move(inner), std::move(session), std::move(transports));
}

}  // namespace corvane::tunnels
