#pragma once
// The devstack jump proxy: the REST listener (jump proxy and management appliance calls,
// admin view) and the tunnel listener, both HTTPS/TLS on 127.0.0.1 with ports chosen by
// the kernel, with certificates from one CA.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <memory>

#include "core/cancel_scope.h"
#include "core/task_group.h"
#include "core/time.h"
#include "jump_proxy/api.h"
#include "jump_proxy/event_log.h"
#include "jump_proxy/options.h"
#include "jump_proxy/persistent_routes.h"
#include "jump_proxy/tunnel_server.h"

namespace corvane::devstack {

class JumpProxy {
 public:
  // Reads the CA, issues the server certificate, binds both listeners and starts
  // accepting.
  static Result<std::unique_ptr<JumpProxy>> Start(const asio::any_io_executor& executor, JumpProxyOptions options,
                                                  std::shared_ptr<const Clock> clock);
  ~JumpProxy();
  JumpProxy(const JumpProxy&) = delete;
  JumpProxy& operator=(const JumpProxy&) = delete;

  uint16_t ApiPort() const;
  uint16_t TunnelPort() const;

  // Closes the listeners and every connection; the tasks end on their own.
  void Stop();
  // True when every task ended within limit.
  Awaitable<bool> WaitFor(std::chrono::steady_clock::duration limit);

 private:
  explicit JumpProxy(const asio::any_io_executor& executor);

  asio::any_io_executor executor_;
  TaskGroup tasks_;
  CancelScopePtr stop_;
  EventLog events_;
  asio::ip::tcp::acceptor apiAcceptor_;
  asio::ip::tcp::acceptor tunnelAcceptor_;
  std::shared_ptr<asio::ssl::context> apiTls_;
  PersistentRoutes persistent_;
  std::unique_ptr<Api> api_;
  std::unique_ptr<TunnelContext> tunnelContext_;
};

}  // namespace corvane::devstack
