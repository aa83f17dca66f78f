#pragma once
// The agent's end of one tunnel, on a thread of its own: a TLS client with the issued
// certificate and our multiplexer's client side.
//
// A session connection (Connect) echoes what it reads on every stream the jump proxy
// opens and closes the stream after echoing a "!".
//
// A persistent connection (ConnectPersistent) reads the routing header of every stream
// the jump proxy opens and keeps its raw bytes. On a web-proxy route it reads the
// request line "host port", answers "ERROR " + kRefusalReason for kRefusedHost,
// otherwise connects to host:port ("ERROR" and the failure when it cannot) and relays
// after "OK". On any other route it echoes the header's bytes, then behaves as on a
// session connection.

#include <boost/asio/executor_work_guard.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/asio.h"
#include "core/error.h"
#include "core/task_group.h"
#include "yamux/session.h"

namespace corvane::devstack {

inline constexpr std::string_view kRefusedHost = "refused.test";
inline constexpr std::string_view kRefusalReason = "no route to refused.test";

class FakeAgent {
 public:
  FakeAgent();
  ~FakeAgent();
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  // Connects to 127.0.0.1:port, trusting the test CA; an empty certPem presents no
  // certificate. Waits at most 20 s.
  Error Connect(uint16_t port, const std::string& certPem, const std::string& keyPem);
  Error ConnectPersistent(uint16_t port, const std::string& certPem, const std::string& keyPem);
  void CloseSession();
  bool SessionClosed();

  // Persistent connections: the routing headers of the streams the jump proxy opened,
  // byte for byte, and the web-proxy request lines (without the line feed), in order.
  std::vector<std::string> RoutingHeaders();
  std::vector<std::string> WebProxyRequests();

  // Opens a stream to the jump proxy, writes bytes, ends its own direction, and tells
  // whether the jump proxy closed the stream within 20 s without sending anything.
  bool OpenStreamUntilClosed(const std::string& bytes);

  struct Seen {
    std::mutex mu;
    std::vector<std::string> headers;
    std::vector<std::string> webProxyRequests;
  };

 private:
  Awaitable<Error> connect(uint16_t port, std::string certPem, std::string keyPem, bool persistent);
  Awaitable<bool> openStreamUntilClosed(std::string bytes);

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  TaskGroup tasks_;
  std::optional<yamux::Session> session_;
  Seen seen_;
};

}  // namespace corvane::devstack
