#pragma once
// MultiplexedServer: one loopback SOCKS5 listener shared by the permanent tunnels
// configured for the same address and port.
//
// Each tunnel registers as a backend with its allowed targets and a dial function. For
// each client the server performs the handshake itself (CONNECT, no authentication),
// picks the first backend (by priority, then tunnel UUID) whose targets admit the
// requested host and port, asks it to dial, and relays. The server knows nothing about
// tunnels beyond the backend records.
//
// Whatever address it is given, it listens on loopback only. Stop ends the listener at
// once and waits a bounded time for the connection handlers; connections already
// relaying are left to finish on their own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/asio.h"
#include "core/cancel_scope.h"
#include "core/error.h"
#include "core/stream.h"
#include "core/task_group.h"
#include "core/time_source.h"
#include "permanent/permanent_tunnel_config.h"

namespace corvane::permanent {

// A stream to host:port through a tunnel, or why not.
using DialFunc = std::function<Awaitable<Result<Stream>>(std::string host, int port)>;

struct TunnelBackend {
  std::string TunnelUUID;  // the backend's key
  std::string TunnelName;  // for logs
  std::vector<AllowedTarget> AllowedTargets;
  DialFunc Dial;
  int Priority = 0;  // lower first
  // Connections currently relayed through this backend.
  std::atomic<int64_t> activeConns{0};
};

struct MultiplexedServerOptions {
  int maxConnections = 1000;  // 0 or less: no limit
  std::chrono::nanoseconds handshakeTimeout = std::chrono::seconds(30);
  TimeSourcePtr time = DefaultTimeSource();
};

class MultiplexedServer : public std::enable_shared_from_this<MultiplexedServer> {
 public:
  static std::shared_ptr<MultiplexedServer> NewMultiplexedServer(const asio::any_io_executor& executor,
                                                                 std::string bindAddress, int localPort,
                                                                 MultiplexedServerOptions options = {});

  // "backend cannot be nil", "backend tunnel UUID cannot be empty", "backend dial
  // function cannot be nil". Replaces a backend with the same UUID; warns about targets
  // that overlap another backend's.
  Error RegisterBackend(std::shared_ptr<TunnelBackend> backend);
  // False when no backend has that UUID. Connections relayed through it continue.
  bool UnregisterBackend(const std::string& tunnelUUID);
  int BackendCount() const;

  // Listens and starts accepting: "failed to start MultiplexedSOCKS5 server on %s: ...".
  Error Start();
  // The first call of a running server: stops accepting and waits at most 5 s for the
  // server's tasks; later calls return at once.
  Awaitable<void> Stop();

  // The listener's address while listening, otherwise the configured one.
  std::string GetBindAddress() const;

  // The first backend whose targets admit host and port, or null.
  std::shared_ptr<TunnelBackend> findMatchingBackend(std::string_view host, int port) const;

 private:
  MultiplexedServer(const asio::any_io_executor& executor, std::string bindAddress, int localPort,
                    MultiplexedServerOptions options);

  void checkTargetOverlap(const TunnelBackend& backend) const;
  void rebuildBackendOrder();
  Awaitable<void> acceptLoop(std::shared_ptr<asio::ip::tcp::acceptor> listener);
  Awaitable<void> handleConnection(asio::ip::tcp::socket client);
  bool admitConnection(const std::string& clientAddress);
  void releaseConnection();

  asio::any_io_executor executor_;
  std::string bindAddress_;
  const int localPort_;
  const MultiplexedServerOptions options_;

  mutable std::shared_mutex mu_;  // listener_, backends_, backendOrder_
  std::shared_ptr<asio::ip::tcp::acceptor> listener_;
  std::map<std::string, std::shared_ptr<TunnelBackend>> backends_;
  std::vector<std::shared_ptr<TunnelBackend>> backendOrder_;

  std::mutex statsMux_;
  int activeConns_ = 0;

  std::atomic<bool> running_{false};
  CancelScopePtr stopScope_ = CancelScope::New();
  TaskGroup tasks_;  // the accept loop and one per connection
};

}  // namespace corvane::permanent
