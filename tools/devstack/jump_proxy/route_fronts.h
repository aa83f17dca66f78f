#pragma once
// The local fronts of the persistent connections: accept loops on loopback listeners
// and what each accepted connection speaks before its bytes are relayed to the agent.
//
// - streams: one line naming the route (at most 300 bytes with its line feed), then raw
//   bytes both ways; whatever followed the line is passed on.
// - webproxy: an HTTP CONNECT proxy for the route "ptunnel-webproxy-" + agent UUID. The
//   agent reads "host port\n" and answers "OK" (then the relay) or "ERROR reason"
//   (then 502 with the reason as body).
// - operator: every connection is routed to one session.
//
// Each local connection records one "routed_stream" event when it ends: agent_uuid,
// via, name (once known), target (webproxy), then to_agent_bytes and to_operator_bytes
// (payload only: after the route line or the CONNECT exchange), or error. An operator
// connection also records "operator_connection" as the per-session path does.

#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "core/cancel_scope.h"
#include "core/task_group.h"
#include "jump_proxy/event_log.h"

namespace corvane::devstack {

class PersistentRoutes;

enum class Via { streams, webproxy, operatorPort };
std::string_view ViaName(Via via);  // "streams", "webproxy", "operator"

struct Front {
  Via via;
  std::string agentUUID;
  std::string sessionID;  // operator fronts only
};

// What the fronts share; owned by PersistentRoutes, which outlives their tasks.
struct FrontServices {
  asio::any_io_executor executor;
  TaskGroup& tasks;
  CancelScopePtr stop;
  EventLog& events;
  PersistentRoutes& routes;
};

// Accepts local connections until the listener closes; serves each in a task of its own.
Awaitable<void> AcceptFront(FrontServices& services, std::shared_ptr<asio::ip::tcp::acceptor> listener, Front front);

// "ptunnel-webproxy-" + agent UUID.
std::string WebProxyRoute(std::string_view agentUUID);

}  // namespace corvane::devstack
