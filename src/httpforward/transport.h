#pragma once
// The forwarder's connections to its one target origin: TCP (30 s dial limit, keep-alive
// every 30 s), TLS for https (TLS 1.2 or newer, server name from the target host,
// certificates verified against the process trust pool unless insecure), and a pool of
// idle connections (at most 100, each closed after 90 s without use).
//
// Thread safety: the pool is shared by the forwarder's connection tasks, which may run
// on different executors; a pooled connection is only handed to a task on the executor
// it was made on. The lock is never held across a co_await.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/stream.h"

namespace corvane::httpforward {

inline constexpr std::chrono::seconds kDialTimeout{30};
inline constexpr std::chrono::seconds kKeepAlivePeriod{30};
inline constexpr std::chrono::seconds kTLSHandshakeTimeout{10};
inline constexpr std::size_t kMaxIdleConnections = 100;
inline constexpr std::chrono::seconds kIdleConnectionTimeout{90};

struct TargetOrigin {
  std::string scheme;  // "http" or "https"
  std::string host;    // as configured (an IPv6 address without brackets)
  int port = 0;
  std::string authority;  // host ":" port, IPv6 in brackets
};

// A TLS client context for the target: TLS 1.2 or newer, verifying against the process
// trust pool, or verifying nothing when insecure.
Result<std::shared_ptr<asio::ssl::context>> NewTargetTLSContext(bool insecure);

// A TCP connection to the origin within the dial limit, with keep-alive.
Awaitable<Result<asio::ip::tcp::socket>> ConnectTarget(const TargetOrigin& origin);
// For https, the TLS handshake on socket within handshakeLimit (zero: none), the server
// name being the target host; for http, the socket as it is.
Awaitable<Result<Stream>> SecureTarget(const TargetOrigin& origin, asio::ip::tcp::socket socket,
                                       std::shared_ptr<asio::ssl::context> tls,
                                       std::chrono::nanoseconds handshakeLimit);

class Transport {
 public:
  // tls: required for https origins.
  Transport(TargetOrigin origin, std::shared_ptr<asio::ssl::context> tls, TimeSourcePtr time = DefaultTimeSource());
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  struct Connection {
    Stream stream;
    bool reused = false;  // from the pool: the target may have closed it meanwhile
  };
  // An idle connection made on the caller's executor, or a new one.
  Awaitable<Result<Connection>> Get();
  // Keeps a connection whose last exchange ended cleanly, for the next request.
  void Put(Stream stream);
  // Closes every idle connection (at shutdown).
  void CloseIdle();
  std::size_t IdleCount() const;

 private:
  struct Idle {
    Stream stream;
    asio::any_io_executor executor;
    MonotonicClock::time_point since;
  };
  std::optional<Stream> takeIdle(const asio::any_io_executor& executor);

  TargetOrigin origin_;
  std::shared_ptr<asio::ssl::context> tls_;
  TimeSourcePtr time_;
  mutable std::mutex mu_;  // idle_
  std::vector<Idle> idle_;
};

}  // namespace corvane::httpforward
