#pragma once
// The tunnel side: mutual-TLS connections from agents, each the server side of the
// multiplexer.
//
// A session connection (certificate common name = the session ID) gets an operator
// listener on 127.0.0.1; every local connection accepted there becomes one stream to the
// agent. The listener closes when the multiplexed session ends. A persistent connection
// (common name "agent:" + agent UUID) is held open. Streams the agent opens are closed:
// nothing is routed to them yet.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <memory>

#include "core/cancel_scope.h"
#include "core/task_group.h"
#include "jump_proxy/event_log.h"
#include "jump_proxy/persistent_routes.h"

namespace corvane::devstack {

// What every tunnel task shares; owned by the jump proxy, which outlives its tasks.
struct TunnelContext {
  asio::any_io_executor executor;
  TaskGroup& tasks;
  CancelScopePtr stop;  // closes every tunnel when cancelled
  EventLog& events;
  std::shared_ptr<asio::ssl::context> tls;  // requires a client certificate
  PersistentRoutes& persistent;
  // The permanent tunnels file ("" when none): where agent-opened tunnel streams go.
  std::string permanentTunnelsPath;
};

// Serves one accepted connection until its multiplexed session ends.
Awaitable<void> ServeTunnel(TunnelContext& context, asio::ip::tcp::socket socket);

}  // namespace corvane::devstack
