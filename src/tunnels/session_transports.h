#pragma once
// SessionTransports: where a session's streams come from. A session rides the agent's
// persistent tunnel when it can, or a mutual-TLS tunnel dialled for it alone. The
// session logic sees both only through these interfaces, so it is tested with a double
// (tests/tunnels/transports_double.h) instead of a jump proxy.

#include <memory>
#include <string>

#include "core/stream_acceptor.h"
#include "sentry/sentry.h"

namespace corvane::mtls {
struct Tunnel;
}

namespace corvane::tunnels {

// A session's stream source and, on a tunnel of its own, that tunnel (whose connection
// the multiplexer behind the acceptor uses).
struct SessionTransport {
  std::shared_ptr<StreamAcceptor> acceptor;
  std::shared_ptr<mtls::Tunnel> tunnel;  // none on the persistent tunnel
};

// What the jump proxy needs to hear to connect one session.
struct SessionEndpoint {
  std::string sessionID;
  std::string jumpProxyURL;
  std::string tunnelURL;
  std::string targetID;
  std::string jwtToken;  // secret: never logged
  // The set-up's transaction: the REST calls made for the session are its spans. None:
  // each call is a trace of its own.
  sentry::SpanPtr trace;
};

// The jump proxy's side of one session: its announcements and its own tunnel.
class SessionConnector {
 public:
  virtual ~SessionConnector() = default;
  // Tells the jump proxy the session waits on the persistent tunnel.
  virtual Awaitable<Error> NotifyReady() = 0;
  // Tells the jump proxy the session's preparation failed.
  virtual Awaitable<Error> NotifyFailed(std::string reason) = 0;
  // Verifies the session and dials its own mutual-TLS tunnel.
  virtual Awaitable<Result<std::shared_ptr<mtls::Tunnel>>> EstablishTunnel() = 0;
};

// The agent's persistent tunnel as sessions see it.
class PersistentRoute {
 public:
  virtual ~PersistentRoute() = default;
  virtual bool HasLiveSession() const = 0;
  virtual std::string JumpProxyURL() const = 0;
  // The streams the jump proxy opens under the session's name.
  virtual std::shared_ptr<StreamAcceptor> RegisterSession(const std::string& sessionID) = 0;
  virtual void UnregisterSession(const std::string& sessionID) = 0;
};

class SessionTransports {
 public:
  virtual ~SessionTransports() = default;
  virtual Result<std::shared_ptr<SessionConnector>> Connector(const SessionEndpoint& endpoint) = 0;
  // The persistent tunnel as it is now, or none.
  virtual std::shared_ptr<PersistentRoute> Persistent() = 0;
};

}  // namespace corvane::tunnels
