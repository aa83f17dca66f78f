#pragma once
// The agents' persistent connections and the local fronts that route into them.
//
// Per agent UUID: the current persistent connection (a newer one replaces it; when the
// current one ends the agent has none) and two loopback listeners, opened the first
// time the agent connects and kept until the jump proxy stops: "streams" (a route line,
// then raw bytes) and "webproxy" (an HTTP CONNECT proxy). Per session connected while
// its agent had a persistent connection: one operator listener. Every local connection
// becomes a stream on the agent's connection that is current when it arrives, begun
// with the session routing header.
//
// Used from the jump proxy's one event-loop thread only.

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/cancel_scope.h"
#include "core/stream.h"
#include "core/task_group.h"
#include "jump_proxy/event_log.h"
#include "jump_proxy/persistent_hook.h"
#include "jump_proxy/route_fronts.h"
#include "jump_proxy/tunnel.h"

namespace corvane::devstack {

struct PersistentPorts {
  uint16_t streams = 0;
  uint16_t webproxy = 0;
};

struct RoutedStream {
  Stream stream;         // the routing header is already written
  CancelScopePtr ended;  // cancelled when the connection it rides on ends
};

class PersistentRoutes final : public PersistentHook {
 public:
  // stop: cancelled when the jump proxy stops; it closes every listener.
  PersistentRoutes(asio::any_io_executor executor, TaskGroup& tasks, CancelScopePtr stop, EventLog& events);
  PersistentRoutes(const PersistentRoutes&) = delete;
  PersistentRoutes& operator=(const PersistentRoutes&) = delete;

  // The agent's listeners, opened on the first call.
  Result<PersistentPorts> Listen(const std::string& agentUUID);
  // tunnel becomes the agent's current connection. Its event-log entry gets "current".
  void Connected(const std::string& agentUUID, std::shared_ptr<Tunnel> tunnel);
  // tunnel ended; when it was the current one, the agent has none now.
  void Ended(const std::string& agentUUID, const Tunnel& tunnel);

  // A stream on the agent's current connection, begun with the routing header for name.
  Awaitable<Result<RoutedStream>> Open(const std::string& agentUUID, const std::string& name);

  void SessionReady(const std::string& sessionID, const std::string& agentUUID) override;
  bool Drop(const std::string& agentUUID) override;

 private:
  struct Agent {
    std::shared_ptr<Tunnel> current;
    PersistentPorts ports;
  };

  Result<uint16_t> openFront(Front front);
  void uncurrent(Agent& agent);

  FrontServices services_;
  // Shared with the stop callback, which may outlive nothing it does not own.
  std::shared_ptr<std::vector<std::shared_ptr<asio::ip::tcp::acceptor>>> listeners_;
  CancelScope::Registration closeListeners_;
  std::map<std::string, Agent> agents_;
  std::map<std::string, uint16_t> sessions_;  // session ID → operator port
};

}  // namespace corvane::devstack
