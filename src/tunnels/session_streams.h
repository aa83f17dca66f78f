#pragma once
// The streams of a running TCP session: the accept loop, and each stream classified
// without losing a byte (file transfer, auxiliary request, otherwise forwarded to the
// session's target). Every stream task is in the session's task set and ends when the
// session is stopped.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/stream.h"
#include "core/time.h"
#include "tunnels/log_sink.h"
#include "tunnels/session_tunnel.h"

namespace corvane::fileserver {
class Server;
}

namespace corvane::kdcproxy {
class Handler;
}

namespace corvane::sessionproxy {
class ProxyManager;
}

namespace corvane::tunnels {

// What a session's streams are served with.
struct SessionServices {
  std::shared_ptr<const fileserver::Server>
      fileServer;  // without a usable drive table, one that answers with the reason
  std::shared_ptr<const Clock> clock;
  LogSink log;
  std::shared_ptr<sessionproxy::ProxyManager> proxies;  // the SOCKS5 proxies of "web" and "dbclient" sessions
  std::shared_ptr<const kdcproxy::Handler> kdcProxy;    // serves the auxiliary Kerberos streams
};

// Serves one accepted stream (the stream and its number in the session).
using SessionStreamServer = std::function<Awaitable<void>(Stream stream, uint64_t number)>;

// Accepts the session's streams until it is stopped, expires or its acceptor ends; each
// stream is served by serve in a task of the session's task set. kind names the streams
// in the log ("Session X: accepted <kind>stream #N").
Awaitable<void> AcceptSessionStreams(const SessionServices& services, std::shared_ptr<SessionTunnel> session,
                                     std::string_view kind, SessionStreamServer serve);

// A stream that begins with the file-transfer marker is served by the file server here;
// any other is given back with every byte it had.
Awaitable<std::optional<Stream>> ServeIfFileTransfer(const SessionServices& services,
                                                     std::shared_ptr<SessionTunnel> session, Stream stream,
                                                     uint64_t number);

// Accepts the session's streams until it is stopped, expires or its acceptor ends; each
// stream is served in a task of the session's task set.
Awaitable<void> ServeTCPSession(SessionServices services, std::shared_ptr<SessionTunnel> session, std::string host,
                                int64_t port);

// Serves one accepted stream and closes it.
Awaitable<void> ServeSessionStream(SessionServices services, std::shared_ptr<SessionTunnel> session, Stream stream,
                                   uint64_t number, std::string host, uint16_t port);

}  // namespace corvane::tunnels
