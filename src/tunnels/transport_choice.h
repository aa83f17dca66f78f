#pragma once
// Which transport a session gets: the persistent tunnel when it is live, points at the
// session's jump proxy and the jump proxy accepts the session on it; otherwise a tunnel
// of the session's own. And the one later move of a running session from the persistent
// tunnel to a tunnel of its own.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/time.h"
#include "core/time_source.h"
#include "tunnels/log_sink.h"
#include "tunnels/session_transports.h"

namespace corvane::tunnels {

struct SessionTunnel;

struct TransportChoice {
  std::string sessionID;
  std::string jumpProxyURL;  // the session's
  std::chrono::steady_clock::time_point setupStart;
  Time createdAt;  // of the request
  std::shared_ptr<const Clock> clock;
  TimeSourcePtr time = DefaultTimeSource();  // setupStart is one of its instants
  LogSink log;
  // Tells the agent that the persistent tunnel points at another jump proxy.
  std::function<void(std::string_view requiredURL)> targetMismatch;
};

struct ChosenTransport {
  SessionTransport transport;
  // The persistent tunnel the session is registered with; none on a tunnel of its own.
  std::shared_ptr<PersistentRoute> persistent;
};

// Never fails for a persistent-tunnel reason (each falls back to a tunnel of the
// session's own); fails with "failed to establish tunnel: %w" or "failed to create yamux
// session: %w" when that tunnel cannot be had.
Awaitable<Result<ChosenTransport>> ChooseSessionTransport(SessionTransports& transports, SessionConnector& connector,
                                                          TransportChoice choice);

// A tunnel of its own for a session that started on the persistent tunnel, which then
// lets the session go.
Awaitable<Result<SessionTransport>> EstablishPerSessionFallback(SessionTransports& transports,
                                                                const SessionTunnel& session);

}  // namespace corvane::tunnels
