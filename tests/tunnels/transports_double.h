#pragma once
// A test double of SessionTransports, in the manner of Chromium's MockClientSocketFactory:
// a scripted persistent tunnel and jump proxy. A session's own tunnel is one end of an
// in-memory pipe whose other end stays with the test (the jump proxy's side), so the
// real multiplexer runs on it and the test sees when the tunnel is closed.

#include <array>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/cancel_scope.h"
#include "core/pipe_stream.h"
#include "mtls/tunnel.h"
#include "tunnels/session_transports.h"
#include "tunnels/session_tunnel.h"

namespace corvane::tunnels::testing {

// An acceptor that gives the streams it was handed (none: an idle one), then waits and
// fails once closed.
class QueuedAcceptor final : public StreamAcceptor {
 public:
  std::deque<Stream> queue;
  Awaitable<Result<Stream>> Accept() override {
    if (!queue.empty()) {
      Stream next = std::move(queue.front());
      queue.pop_front();
      co_return next;
    }
    co_await closed_->Wait();
    co_return Error::New("acceptor closed");
  }
  void Close() override { closed_->Cancel(); }
  bool IsClosed() const override { return closed_->IsCancelled(); }

 private:
  const CancelScopePtr closed_ = CancelScope::New();
};

class FakePersistentRoute final : public PersistentRoute {
 public:
  FakePersistentRoute(bool live, std::string url) : live_(live), url_(std::move(url)) {}

  bool HasLiveSession() const override { return live_; }
  std::string JumpProxyURL() const override { return url_; }
  std::shared_ptr<StreamAcceptor> RegisterSession(const std::string& sessionID) override {
    registered.push_back(sessionID);
    routed = std::make_shared<QueuedAcceptor>();
    return routed;
  }
  void UnregisterSession(const std::string& sessionID) override {
    unregistered.push_back(sessionID);
    unregisteredOnce->Cancel();
  }

  std::vector<std::string> registered;
  std::vector<std::string> unregistered;
  // Cancelled at the first unregistration.
  const CancelScopePtr unregisteredOnce = CancelScope::New();
  std::shared_ptr<StreamAcceptor> routed;  // the last acceptor given out

 private:
  const bool live_;
  const std::string url_;
};

class FakeConnector final : public SessionConnector {
 public:
  Awaitable<Error> NotifyReady() override {
    ++notifiedReady;
    co_return notifyReadyError;
  }
  Awaitable<Error> NotifyFailed(std::string reason) override {
    failureReasons.push_back(std::move(reason));
    co_return Error();
  }
  Awaitable<Result<std::shared_ptr<mtls::Tunnel>>> EstablishTunnel() override {
    ++dials;
    dialStarted->Cancel();
    if (dialGate) co_await dialGate->Wait();
    if (dialError) co_return dialError;
    // Named first: GCC 12 destroys temporaries of a co_await expression twice.
    const auto executor = co_await asio::this_coro::executor;
    auto [ours, theirs] = MakePipe(executor);
    jumpProxyEnds.push_back(std::move(theirs));
    auto tunnel = std::make_shared<mtls::Tunnel>();
    tunnel->conn = std::move(ours);
    co_return tunnel;
  }

  Error notifyReadyError;
  Error dialError;
  // When set, a dial completes only once this is cancelled.
  CancelScopePtr dialGate;
  // Cancelled when a dial begins.
  const CancelScopePtr dialStarted = CancelScope::New();

  int notifiedReady = 0;
  int dials = 0;
  std::vector<std::string> failureReasons;
  // The jump proxy's ends of the tunnels dialled.
  std::vector<Stream> jumpProxyEnds;
};

class FakeTransports final : public SessionTransports {
 public:
  Result<std::shared_ptr<SessionConnector>> Connector(const SessionEndpoint& endpoint) override {
    endpoints.push_back(endpoint);
    return std::shared_ptr<SessionConnector>(connector);
  }
  std::shared_ptr<PersistentRoute> Persistent() override { return persistent; }

  std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>();
  std::shared_ptr<FakePersistentRoute> persistent;  // none: no persistent tunnel
  std::vector<SessionEndpoint> endpoints;
};

// Reads a stream until its far end is closed (true), however long that takes: bound it.
inline Awaitable<Result<bool>> UntilClosed(Stream& stream) {
  std::array<char, 4096> buffer{};
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(buffer), kUseAwaitableTuple);
    if (ec) co_return true;
  }
}

// A running session's record as the session start makes it, with an acceptor that
// gives no stream.
inline std::shared_ptr<SessionTunnel> NewSession(std::string id, Time expiresAt) {
  auto session = std::make_shared<SessionTunnel>();
  session->SessionID = std::move(id);
  session->Protocol = "ssh";
  session->ExpiresAt = expiresAt;
  session->jumpProxyURL = "https://jp.example.com";
  session->jwtToken = "jwt";
  session->Target = TargetInfo{.TargetID = "agent-1"};
  session->cancel = CancelScope::New();
  session->Acceptor = std::make_shared<QueuedAcceptor>();
  return session;
}

}  // namespace corvane::tunnels::testing
