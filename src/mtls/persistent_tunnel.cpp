// The persistent tunnel's life: creation, start, stop, the connection monitor, and the
// registry of named routers.

#include "mtls/persistent_tunnel.h"

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "logger/logger.h"
#include "mtls/rest_client.h"
#include "rootcerts/rootcerts.h"
#include "yamux/session.h"

namespace corvane::mtls {

namespace {

using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;
using logger::LogDebugf;
using logger::LogInfof;
using logger::LogWarnf;

// Prefix of the name under which the tunnel registers its own web-proxy acceptor; the agent UUID
// is appended to it.
constexpr std::string_view kWebProxyPrefix = "ptunnel-webproxy-";

}  // namespace

// The reconnect channel is bound to the strand and holds at most one pending request.
PersistentAgentTunnel::PersistentAgentTunnel(const asio::any_io_executor& executor)
    : strand_(asio::make_strand(executor)),
      reconnectRequests_(std::make_shared<asio::experimental::concurrent_channel<void(ErrorCode)>>(strand_, 1)) {}

PersistentAgentTunnel::~PersistentAgentTunnel() = default;

// Builds a tunnel that has not connected yet. It loads the CA pool with the system roots, creates
// the jump-proxy REST client with the outbound proxy if one is set, and copies the options.
Result<std::shared_ptr<PersistentAgentTunnel>> PersistentAgentTunnel::NewPersistentAgentTunnel(
    const asio::any_io_executor& executor, PersistentTunnelOptions options) {
  auto pool = rootcerts::GetCACertPoolWithSystemCAs();
  if (!pool.ok()) return Wrapf(pool.error(), "failed to load CA certificates");
  const netproxy::ProxyConfig* proxy = options.Proxy ? &*options.Proxy : nullptr;
  auto client = NewJumpProxyRESTClient(proxy, RESTClientOwner::PersistentTunnel, TLS1_2_VERSION);
  if (!client.ok()) return client.error();

  // new is used because the constructor is private and make_shared cannot reach it.
  auto tunnel = std::shared_ptr<PersistentAgentTunnel>(new PersistentAgentTunnel(executor));
  tunnel->agentUUID_ = std::move(options.AgentUUID);
  // Must run before JumpProxyURL is moved on the next line; swapping the two lines would copy a
  // moved-from string.
  tunnel->tunnelURL_ = options.JumpProxyTunnelURL.empty() ? options.JumpProxyURL : options.JumpProxyTunnelURL;
  tunnel->jumpProxyURL_ = std::move(options.JumpProxyURL);
  tunnel->jwtToken_ = std::move(options.JWTToken);
  tunnel->proxyConfig_ = std::move(options.Proxy);
  tunnel->httpClient_ = std::move(*client);
  tunnel->caCertPool_ = std::move(*pool);
  return tunnel;
}

// Runs start on the tunnel's strand from any executor; self keeps the tunnel alive until it
// returns.
Awaitable<Error> PersistentAgentTunnel::Start() {
  auto self = shared_from_this();
  co_return co_await asio::co_spawn(strand_, self->start(), asio::use_awaitable);
}

Awaitable<Error> PersistentAgentTunnel::start() {
  auto self = shared_from_this();
  auto connected = co_await connectUnlessStopped();
  if (!running_) co_return Error();  // stopped meanwhile: nothing more to start or report
  if (!connected.ok()) {
    LogWarnf("[PersistentAgentTunnel] Initial connection failed (will retry): {}", connected.error());
    report("disconnected");
    // A failed first connection is not an error to the caller. It is reported as disconnected and
    // left as a pending request for the reconnect loop spawned just below.
    requestReconnect();
  } else {
    report("connected");
    startMonitor(*connected);
  }
  backgroundTasks_.Spawn(strand_, reconnectLoop(self));
  backgroundTasks_.Spawn(strand_, dispatchStreams(self));
  auto webProxy = RegisterSession(std::string(kWebProxyPrefix) + agentUUID_);
  backgroundTasks_.Spawn(strand_, webProxyLoop(self, std::move(webProxy)));
  LogInfof("[PersistentAgentTunnel] Started for agent {} → {}", agentUUID_, jumpProxyURL_);
  co_return Error();
}

Awaitable<void> PersistentAgentTunnel::Stop() {
  auto self = shared_from_this();
  co_await asio::co_spawn(strand_, self->stop(), asio::use_awaitable);
}

Awaitable<void> PersistentAgentTunnel::stop() {
  // The exchange makes Stop idempotent: only the caller that finds true does the teardown.
  if (!running_.exchange(false)) co_return;
  // Cancelling first wakes every sleep, wait and connect raced against stopScope_, so the task
  // groups awaited below can finish.
  stopScope_->Cancel();
  std::map<std::string, std::shared_ptr<SessionStreamRouter>> routers;
  {
    std::unique_lock lock(sessionRoutersMu_);
    // Routers are swapped out under the lock and closed after it, so Close never runs while
    // sessionRoutersMu_ is held.
    routers.swap(sessionRouters_);
  }
  for (auto& [name, router] : routers) router->Close();
  SessionPtr session;
  {
    std::unique_lock lock(connMu_);
    session = std::exchange(yamuxSession_, nullptr);
  }
  if (session) session->Close();
  // A stopped tunnel takes no new work: a monitor or stream task that would start now is
  // refused (and its stream closed) rather than outliving the stop.
  co_await backgroundTasks_.Close();
  // Closed after the background group, since its dispatcher and web-proxy loop are what add stream
  // tasks.
  co_await streamTasks_.Close();
  report("stopped");
  LogInfof("[PersistentAgentTunnel] Stopped for agent {}", agentUUID_);
}

void PersistentAgentTunnel::UpdateJWTToken(std::string token) {
  {
    std::unique_lock lock(jwtMu_);
    jwtToken_ = std::move(token);
  }
  LogInfof("[PersistentAgentTunnel] JWT token updated");
}

// A closed session reads as not connected even before its monitor has noticed the end.
PersistentAgentTunnel::SessionPtr PersistentAgentTunnel::liveSession() const {
  std::shared_lock lock(connMu_);
  if (yamuxSession_ && !yamuxSession_->IsClosed()) return yamuxSession_;
  return nullptr;
}

bool PersistentAgentTunnel::HasLiveSession() const { return liveSession() != nullptr; }

std::shared_ptr<StreamAcceptor> PersistentAgentTunnel::RegisterSession(const std::string& name) {
  std::unique_lock lock(sessionRoutersMu_);
  // A name registered twice returns the existing router, so both callers share one acceptor.
  if (auto it = sessionRouters_.find(name); it != sessionRouters_.end()) return it->second;
  auto router = std::make_shared<SessionStreamRouter>(time_);
  // Checked under sessionRoutersMu_, which stop takes to empty the map after clearing running_. A
  // new router is therefore either in the map that stop closes or closed here.
  if (!running_) {
    router->Close();
    return router;
  }
  sessionRouters_.emplace(name, router);
  LogDebugf("[PersistentAgentTunnel] Registered session {}", name);
  return router;
}

void PersistentAgentTunnel::UnregisterSession(const std::string& name) {
  std::shared_ptr<SessionStreamRouter> router;
  {
    std::unique_lock lock(sessionRoutersMu_);
    auto it = sessionRouters_.find(name);
    if (it == sessionRouters_.end()) return;
    router = std::move(it->second);
    sessionRouters_.erase(it);
  }
  router->Close();
  LogDebugf("[PersistentAgentTunnel] Unregistered session {}", name);
}

std::map<std::string, RouterCounters> PersistentAgentTunnel::RouterFigures() const {
  std::map<std::string, RouterCounters> figures;
  std::shared_lock lock(sessionRoutersMu_);
  // The shared lock keeps routers from being added or removed while the map is walked.
  for (const auto& [name, router] : sessionRouters_) figures[name] = router->Counters();
  return figures;
}

void PersistentAgentTunnel::report(std::string_view state) const {
  // Runs the callback synchronously on the caller's thread. It is read without a lock, so it must
  // be set before Start.
  if (statusCallback_) statusCallback_(state);
}

void PersistentAgentTunnel::requestReconnect() {
  // Capacity one: a request while one is pending collapses into it.
  reconnectRequests_->try_send(ErrorCode{});
}

Awaitable<bool> PersistentAgentTunnel::sleepUnlessStopped(std::chrono::nanoseconds d) {
  auto raced = time_->Sleep(d) || stopScope_->Wait();
  co_await std::move(raced);
  // False when the stop won the race, or when the tunnel stopped while the timer ran.
  co_return running_ && !stopScope_->IsCancelled();
}

void PersistentAgentTunnel::startMonitor(SessionPtr session) {
  backgroundTasks_.Spawn(strand_, monitor(shared_from_this(), session));
}

// Waits for the session's end or the stop. Only the loss of the session that is still current
// leads to a reconnect request.
Awaitable<void> PersistentAgentTunnel::monitor(std::shared_ptr<PersistentAgentTunnel> self, SessionPtr session) {
  auto ended = session->Done() || self->stopScope_->Wait();
  co_await std::move(ended);
  if (!self->running_ || self->stopScope_->IsCancelled()) co_return;
  {
    // A session replaced by a newer connection was closed on purpose.
    std::shared_lock lock(self->connMu_);
    if (self->yamuxSession_ != session) co_return;
  }
  LogWarnf("[PersistentAgentTunnel] Connection lost, requesting reconnect");
  self->report("disconnected");
  self->requestReconnect();
}

}  // namespace corvane::mtls
