/*
 * Starts the jump proxy. Start loads the CA, issues the shared server certificate, builds an API
 * TLS context and a tunnel TLS context from it and binds two loopback listeners; only then does it
 * spawn one accept loop per listener into tasks_. Every accepted connection is spawned into the
 * same TaskGroup, so WaitFor covers listeners and connections alike. Stop closes both acceptors,
 * which ends the accept loops, and cancels stop_, which is handed to every connection.
 */
#include "jump_proxy/jump_proxy.h"

#include "jump_proxy/https_server.h"
#include "jump_proxy/issuing_ca.h"
#include "jump_proxy/loopback.h"
#include "jump_proxy/tls.h"

namespace corvane::devstack {

namespace {

using tcp = asio::ip::tcp;

// The server certificate outlives any demo or test run.
constexpr auto kServerCertValidity = std::chrono::hours(24 * 7);

Awaitable<void> acceptApi(tcp::acceptor& acceptor, TaskGroup& tasks, Api& api, std::shared_ptr<asio::ssl::context> tls,
                          CancelScopePtr stop) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kUseAwaitableTuple);
    // Any accept error ends the loop, including the one caused by Stop closing the acceptor.
    if (ec) co_return;
    tasks.Spawn(acceptor.get_executor(), ServeApiConnection(api, tls, std::move(socket), stop));
  }
}

Awaitable<void> acceptTunnels(tcp::acceptor& acceptor, TunnelContext& context) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kUseAwaitableTuple);
    if (ec) co_return;
    context.tasks.Spawn(context.executor, ServeTunnel(context, std::move(socket)));
  }
}

}  // namespace

// These initialisers run in member declaration order; persistent_ takes tasks_, stop_ and events_,
// which are declared before it and so are already built.
JumpProxy::JumpProxy(const asio::any_io_executor& executor)
    : executor_(executor),
      stop_(CancelScope::New()),
      events_(EventLog::Clock::now()),
      apiAcceptor_(executor),
      tunnelAcceptor_(executor),
      persistent_(executor, tasks_, stop_, events_) {}

JumpProxy::~JumpProxy() { Stop(); }

Result<std::unique_ptr<JumpProxy>> JumpProxy::Start(const asio::any_io_executor& executor, JumpProxyOptions options,
                                                    std::shared_ptr<const Clock> clock) {
  auto ca = IssuingCa::LoadFiles(options.caCertPath, options.caKeyPath);
  if (!ca.ok()) return ca.error();
  auto server = (*ca)->IssueServer(clock->Now(), kServerCertValidity);
  if (!server.ok()) return Wrapf(server.error(), "server certificate");
  auto apiTls = MakeServerContext(*server, (*ca)->CertificatePem(), false);
  if (!apiTls.ok()) return apiTls.error();
  auto tunnelTls = MakeServerContext(*server, (*ca)->CertificatePem(), true);
  if (!tunnelTls.ok()) return tunnelTls.error();

  // Any failure below returns early, and proxy's destructor then runs Stop on whatever was bound
  // so far.
  std::unique_ptr<JumpProxy> proxy(new JumpProxy(executor));
  auto apiListener = ListenLoopback(executor);
  if (!apiListener.ok()) return apiListener.error();
  proxy->apiAcceptor_ = std::move(*apiListener);
  auto tunnelListener = ListenLoopback(executor);
  if (!tunnelListener.ok()) return tunnelListener.error();
  proxy->tunnelAcceptor_ = std::move(*tunnelListener);
  proxy->apiTls_ = std::move(*apiTls);
  // Copied before options is moved into Api, because the tunnel context needs the path too.
  std::string permanentTunnelsPath = options.permanentTunnelsPath;
  // The tunnel listener is already bound, so TunnelPort reports the real port to Api.
  proxy->api_ = std::make_unique<Api>(std::move(options), *ca, proxy->events_, std::move(clock), proxy->TunnelPort(),
                                      proxy->persistent_);
  proxy->tunnelContext_.reset(new TunnelContext{executor, proxy->tasks_, proxy->stop_, proxy->events_,
                                                std::move(*tunnelTls), proxy->persistent_,
                                                std::move(permanentTunnelsPath)});
  proxy->tasks_.Spawn(executor,
                      acceptApi(proxy->apiAcceptor_, proxy->tasks_, *proxy->api_, proxy->apiTls_, proxy->stop_));
  proxy->tasks_.Spawn(executor, acceptTunnels(proxy->tunnelAcceptor_, *proxy->tunnelContext_));
  return proxy;
}

uint16_t JumpProxy::ApiPort() const {
  ErrorCode ec;
  // On error the default endpoint comes back and the port reads 0.
  return apiAcceptor_.local_endpoint(ec).port();
}

uint16_t JumpProxy::TunnelPort() const {
  ErrorCode ec;
  return tunnelAcceptor_.local_endpoint(ec).port();
}

void JumpProxy::Stop() {
  ErrorCode ignored;
  apiAcceptor_.close(ignored);
  tunnelAcceptor_.close(ignored);
  stop_->Cancel();
}

Awaitable<bool> JumpProxy::WaitFor(std::chrono::steady_clock::duration limit) { return tasks_.WaitFor(limit); }

}  // namespace corvane::devstack
