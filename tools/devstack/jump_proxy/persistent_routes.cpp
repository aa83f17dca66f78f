/*
 * Tracks, per agent, which tunnel is current and which loopback listeners route into it. Listen
 * opens an agent's streams and webproxy fronts once, and SessionReady adds one operator front per
 * session. Connected, Ended and Drop move the current tunnel, and Open starts a stream on
 * whichever tunnel is current at that moment. Every listener goes into listeners_, which the stop
 * callback closes.
 */
#include "jump_proxy/persistent_routes.h"

#include <fmt/format.h>

#include <boost/asio/write.hpp>

#include "jump_proxy/loopback.h"
#include "jump_proxy/print.h"
#include "jump_proxy/routing_header.h"

namespace corvane::devstack {

using tcp = asio::ip::tcp;

PersistentRoutes::PersistentRoutes(asio::any_io_executor executor, TaskGroup& tasks, CancelScopePtr stop,
                                   EventLog& events)
    : services_{std::move(executor), tasks, std::move(stop), events, *this},
      listeners_(std::make_shared<std::vector<std::shared_ptr<tcp::acceptor>>>()) {
  // The callback captures only the shared list, so it never reaches into this object; the
  // registration is kept in closeListeners_.
  closeListeners_ = services_.stop->OnCancel([listeners = listeners_] {
    ErrorCode ignored;
    for (const auto& listener : *listeners) listener->close(ignored);
  });
}

Result<uint16_t> PersistentRoutes::openFront(Front front) {
  // After stop the callback has already run, so a listener opened now would never be closed by it.
  if (services_.stop->IsCancelled()) return Error::New("the jump proxy is stopping");
  auto listening = ListenLoopback(services_.executor);
  if (!listening.ok()) return listening.error();
  auto listener = std::make_shared<tcp::acceptor>(std::move(*listening));
  ErrorCode ec;
  // Read before the listener is moved into the spawned accept task.
  const uint16_t port = listener->local_endpoint(ec).port();
  listeners_->push_back(listener);
  services_.tasks.Spawn(services_.executor, AcceptFront(services_, std::move(listener), std::move(front)));
  return port;
}

Result<PersistentPorts> PersistentRoutes::Listen(const std::string& agentUUID) {
  const auto known = agents_.find(agentUUID);
  // Repeated calls return the same ports without opening more listeners.
  if (known != agents_.end()) return known->second.ports;
  auto streams = openFront({Via::streams, agentUUID, ""});
  if (!streams.ok()) return Wrapf(streams.error(), "streams listener");
  auto webproxy = openFront({Via::webproxy, agentUUID, ""});
  if (!webproxy.ok()) return Wrapf(webproxy.error(), "webproxy listener");
  const PersistentPorts ports{*streams, *webproxy};
  agents_[agentUUID].ports = ports;
  return ports;
}

void PersistentRoutes::uncurrent(Agent& agent) {
  if (!agent.current) return;
  // Clears the event-log flag before dropping the reference; with Connected, this leaves at most
  // one tunnel per agent marked current.
  services_.events.SetTunnelField(agent.current->id, "current", false);
  agent.current.reset();
}

void PersistentRoutes::Connected(const std::string& agentUUID, std::shared_ptr<Tunnel> tunnel) {
  Agent& agent = agents_[agentUUID];
  uncurrent(agent);
  services_.events.SetTunnelField(tunnel->id, "current", true);
  agent.current = std::move(tunnel);
}

void PersistentRoutes::Ended(const std::string& agentUUID, const Tunnel& tunnel) {
  const auto it = agents_.find(agentUUID);
  // Compared by address, so an older tunnel that ends after being replaced leaves the newer
  // current one alone.
  if (it != agents_.end() && it->second.current.get() == &tunnel) uncurrent(it->second);
}

Awaitable<Result<RoutedStream>> PersistentRoutes::Open(const std::string& agentUUID, const std::string& name) {
  auto header = EncodeRoutingHeader(name);
  if (!header.ok()) co_return header.error();
  const auto it = agents_.find(agentUUID);
  if (it == agents_.end() || !it->second.current) co_return Error::New("no persistent connection");
  // Held across the waits below: a drop may replace the entry meanwhile.
  const std::shared_ptr<Tunnel> tunnel = it->second.current;
  auto opened = co_await tunnel->session.Open();
  if (!opened.ok()) co_return Wrapf(opened.error(), "open a stream");
  auto [writeError, written] = co_await asio::async_write(*opened, asio::buffer(*header), kUseAwaitableTuple);
  // A stream whose header failed to go out is closed rather than returned.
  if (writeError) {
    opened->Close();
    co_return Error::FromCode(writeError, "write the routing header");
  }
  co_return RoutedStream{std::move(*opened), tunnel->ended};
}

void PersistentRoutes::SessionReady(const std::string& sessionID, const std::string& agentUUID) {
  // One operator listener per session ID. A failed open records nothing, so a later 200 for the
  // same session tries again.
  if (sessions_.count(sessionID) != 0) return;
  const auto it = agents_.find(agentUUID);
  if (it == agents_.end() || !it->second.current) return;
  auto port = openFront({Via::operatorPort, agentUUID, sessionID});
  if (!port.ok()) {
    PrintLine(fmt::format("session {}: no operator listener over agent:{}: {}", sessionID, agentUUID, port.error()));
    return;
  }
  sessions_[sessionID] = *port;
  services_.events.Record("persistent_session",
                          {{"session_id", sessionID}, {"agent_uuid", agentUUID}, {"operator_port", *port}});
  PrintLine(fmt::format("session {} operator={}", sessionID, *port));
}

bool PersistentRoutes::Drop(const std::string& agentUUID) {
  const auto it = agents_.find(agentUUID);
  if (it == agents_.end() || !it->second.current) return false;
  const std::shared_ptr<Tunnel> dropped = it->second.current;
  // Unmarked before the cancel, so a later Ended for this tunnel finds it no longer current and
  // does nothing.
  uncurrent(it->second);
  // Closes the multiplexed session (no go-away) and every connection relayed over it.
  dropped->ended->Cancel();
  services_.events.Record("persistent_dropped", {{"agent_uuid", agentUUID}, {"tunnel_id", dropped->id}});
  PrintLine(fmt::format("persistent {} dropped", dropped->name));
  return true;
}

}  // namespace corvane::devstack
