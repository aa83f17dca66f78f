/*
 * Picks the stream transport for a session. ChooseSessionTransport first calls routeOnPersistent,
 * which checks the persistent route in order (configured, live, same proxy host, jump proxy
 * notified). On success it returns the route's acceptor with the session registered. Any failure
 * yields null, and the per-session path runs instead: EstablishTunnel through the connector, then
 * a yamux client over the tunnel's connection. EstablishPerSessionFallback builds its own
 * connector from the session's metadata, takes the same per-session path, and unregisters the
 * session from the persistent route only after the new multiplexer exists.
 */
#include "tunnels/transport_choice.h"

#include <fmt/format.h>

#include "core/format.h"
#include "mtls/tunnel.h"
#include "tunnels/session_helpers.h"
#include "tunnels/session_tunnel.h"
#include "yamux/acceptor.h"
#include "yamux/config.h"

namespace corvane::tunnels {

namespace {

// duration_cast truncates toward zero, so 1,999,999 ns becomes 1 ms and the logs show whole
// milliseconds.
std::chrono::milliseconds wholeMilliseconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

// The multiplexer client over a session's own tunnel. The tunnel's connection becomes
// the multiplexer's.
Result<SessionTransport> startMultiplexer(std::shared_ptr<mtls::Tunnel> tunnel) {
  // The connection is moved out of the tunnel. On failure the tunnel is closed and the error
  // wrapped. On success the acceptor and the tunnel travel together in SessionTransport, so the
  // session keeps owning the tunnel.
  auto session = yamux::Session::Client(std::move(tunnel->conn), yamux::SessionTunnelConfig());
  if (!session.ok()) {
    tunnel->Close();
    return Wrapf(session.error(), "failed to create yamux session");
  }
  return SessionTransport{yamux::MakeAcceptor(std::move(*session)), std::move(tunnel)};
}

// The persistent tunnel's acceptor for the session, or none when the session must have
// a tunnel of its own (each such case logged as a warning).
Awaitable<std::shared_ptr<StreamAcceptor>> routeOnPersistent(PersistentRoute* persistent, SessionConnector& connector,
                                                             const TransportChoice& choice) {
  const std::string& id = choice.sessionID;
  if (persistent == nullptr) {
    choice.log("warn", fmt::format("No persistent tunnel configured for session {}, using per-session mTLS", id));
    co_return nullptr;
  }
  if (!persistent->HasLiveSession()) {
    choice.log("warn", fmt::format("Persistent tunnel not connected for session {} (yamux_nil={}, target={}), falling "
                                   "back to per-session mTLS",
                                   id, true, persistent->JumpProxyURL()));
    co_return nullptr;
  }
  // On a host mismatch, the session's required URL is also reported through targetMismatch before
  // falling back.
  if (!SameProxyHost(persistent->JumpProxyURL(), choice.jumpProxyURL)) {
    choice.log("warn", fmt::format("Persistent tunnel targets {} but session {} requires {} — falling back to "
                                   "per-session mTLS to avoid routing mismatch",
                                   persistent->JumpProxyURL(), id, choice.jumpProxyURL));
    choice.targetMismatch(choice.jumpProxyURL);
    co_return nullptr;
  }
  // Registration comes before the notification. If the notification returns an error, the
  // registration is undone, so no session stays registered on a route it will not use.
  auto routed = persistent->RegisterSession(id);
  auto notifying = connector.NotifyReady();
  const Error notified = co_await std::move(notifying);
  if (notified) {
    persistent->UnregisterSession(id);
    choice.log("warn", fmt::format("Persistent tunnel session notify failed for {}: {}, falling back to per-session "
                                   "mTLS",
                                   id, notified));
    co_return nullptr;
  }
  choice.log("info", fmt::format("Using persistent tunnel for session {}", id));
  co_return routed;
}

}  // namespace

Awaitable<Result<ChosenTransport>> ChooseSessionTransport(SessionTransports& transports, SessionConnector& connector,
                                                          TransportChoice choice) {
  std::shared_ptr<PersistentRoute> persistent = transports.Persistent();
  auto routing = routeOnPersistent(persistent.get(), connector, choice);
  std::shared_ptr<StreamAcceptor> routed = co_await std::move(routing);
  // The persistent route is returned alongside so the caller knows the session is registered with
  // it. The tunnel slot stays null because the persistent route owns the connection.
  if (routed) co_return ChosenTransport{SessionTransport{std::move(routed), nullptr}, std::move(persistent)};

  const std::string& id = choice.sessionID;
  // setup_elapsed is measured on the monotonic time source from setupStart. message_age is
  // measured on the clock from the request's createdAt. Both are truncated to whole milliseconds.
  choice.log("info", fmt::format("Session {} using per-session mTLS (setup_elapsed={}, message_age={})", id,
                                 Dur(wholeMilliseconds(choice.time->MonotonicNow() - choice.setupStart)),
                                 Dur(wholeMilliseconds(choice.clock->Now().Since(choice.createdAt)))));
  auto establishing = connector.EstablishTunnel();
  auto established = co_await std::move(establishing);
  if (!established.ok()) co_return Wrapf(established.error(), "failed to establish tunnel");
  choice.log("debug", fmt::format("mTLS tunnel established for session {} (total_setup={})", id,
                                  Dur(choice.time->MonotonicNow() - choice.setupStart)));
  auto started = startMultiplexer(std::move(*established));
  // startMultiplexer's error is already wrapped, so it is returned unchanged.
  if (!started.ok()) co_return started.error();
  co_return ChosenTransport{std::move(*started), nullptr};
}

Awaitable<Result<SessionTransport>> EstablishPerSessionFallback(SessionTransports& transports,
                                                                const SessionTunnel& session) {
  // Both the jump proxy URL and the token are required; without either, no connector is built.
  if (session.jumpProxyURL.empty() || session.jwtToken.empty()) {
    co_return Error::New("missing fallback connection metadata");
  }
  // tunnelURL defaults to the jump proxy URL when empty, and targetID is empty when the session
  // has no Target.
  const SessionEndpoint endpoint{.sessionID = session.SessionID,
                                 .jumpProxyURL = session.jumpProxyURL,
                                 .tunnelURL = session.tunnelURL.empty() ? session.jumpProxyURL : session.tunnelURL,
                                 .targetID = session.Target ? session.Target->TargetID : "",
                                 .jwtToken = session.jwtToken};
  auto connector = transports.Connector(endpoint);
  if (!connector.ok()) co_return Wrapf(connector.error(), "failed to create tunnel manager");
  auto establishing = (*connector)->EstablishTunnel();
  auto tunnel = co_await std::move(establishing);
  if (!tunnel.ok()) co_return Wrapf(tunnel.error(), "failed to establish per-session tunnel");
  auto started = startMultiplexer(std::move(*tunnel));
  if (!started.ok()) co_return started.error();
  // Unregistering happens only after the new multiplexer started, so if any earlier step fails,
  // the session stays registered on the persistent route.
  if (auto persistent = transports.Persistent()) persistent->UnregisterSession(session.SessionID);
  co_return std::move(*started);
}

}  // namespace corvane::tunnels
