#pragma once
// One session's filtered SOCKS5 proxy: an allowlist, the SOCKS5 server over it, and the
// connection counters. A session serves each of its streams with ServeOnConnection; the
// listening mode (Start/Stop) serves a loopback TCP port instead.

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "core/cancel_scope.h"
#include "core/stream.h"
#include "core/task_group.h"
#include "sessionproxy/whitelist.h"
#include "socks5/server.h"

namespace corvane::sessionproxy {

inline constexpr std::chrono::seconds kDefaultDialTimeout{30};

struct ProxyConfig {
  std::string SessionID;
  std::string AllowedHosts;                // JSON array of strings
  std::string ListenAddr;                  // listening mode only; empty: "127.0.0.1:0"
  std::chrono::nanoseconds DialTimeout{};  // zero: kDefaultDialTimeout
};

// Outbound name resolution and connection; unset members use the system.
struct ProxyNetwork {
  Resolver resolve;
  std::function<Awaitable<Result<boost::asio::ip::tcp::socket>>(boost::asio::ip::tcp::endpoint)> dial;
};

class Proxy : public std::enable_shared_from_this<Proxy> {
 public:
  static Result<std::shared_ptr<Proxy>> NewProxy(ProxyConfig config, ProxyNetwork network = {});
  // Checks the allowlist text first, then builds with a 30 s dial timeout.
  static Result<std::shared_ptr<Proxy>> NewProxyForTargets(std::string sessionID, std::string allowedTargets,
                                                           ProxyNetwork network = {});

  // Serves one client connection to its end; the caller closes it.
  Awaitable<void> ServeOnConnection(Stream& connection);

  // Listening mode: serves TCP connections on ListenAddr until Stop or ctx's cancel.
  Error Start(const asio::any_io_executor& executor, CancelScopePtr ctx);
  Error Stop();
  bool IsRunning() const;
  // Where the listening mode accepts connections (empty when not running).
  std::string ListenAddress() const;

  uint64_t ConnectionsTotal() const { return connectionsTotal_.load(); }
  uint64_t ConnectionsAllowed() const { return connectionsAllowed_.load(); }
  uint64_t ConnectionsDenied() const { return connectionsDenied_.load(); }

 private:
  Proxy(ProxyConfig config, std::shared_ptr<Whitelist> whitelist) : config_(std::move(config)), whitelist_(whitelist) {}
  std::vector<boost::asio::ip::address> allow(const socks5::RuleRequest& request);
  Awaitable<Result<boost::asio::ip::tcp::socket>> dialWithTimeout(boost::asio::ip::tcp::endpoint endpoint);
  Awaitable<void> acceptLoop(std::shared_ptr<boost::asio::ip::tcp::acceptor> listener);
  Awaitable<void> serveAccepted(Stream connection);

  ProxyConfig config_;
  std::shared_ptr<Whitelist> whitelist_;
  ProxyNetwork network_;
  socks5::ServerOptions server_;
  std::atomic<uint64_t> connectionsTotal_{0};
  std::atomic<uint64_t> connectionsAllowed_{0};
  std::atomic<uint64_t> connectionsDenied_{0};

  mutable std::shared_mutex mu_;  // running_, listener_
  bool running_ = false;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> listener_;
  CancelScopePtr stopScope_ = CancelScope::New();
  std::once_flag stopOnce_;
  CancelScope::Registration stopWithCtx_;
  TaskGroup tasks_;
};

}  // namespace corvane::sessionproxy
