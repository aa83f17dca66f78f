#include "permanent/multiplexed_server.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>

#include "core/executor.h"
#include "core/format.h"
#include "core/ip_address.h"
#include "core/socket_stream.h"
#include "core/time_limit.h"
#include "logger/logger.h"
#include "permanent/relay.h"
#include "permanent/socks5_handshake.h"
#include "permanent/target_match.h"
#include "sessionproxy/host_pattern.h"

namespace corvane::permanent {

namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using logger::LogDebugf;
using logger::LogInfof;
using logger::LogWarnf;
using socks5::ReplyCode;

constexpr auto kStopWait = 5s;
// A failing accept (for example out of descriptors) is retried after this pause rather
// than at once, so the loop does not spin while the condition lasts.
constexpr auto kConnectionAcceptRetry = 100ms;

bool isLoopbackAddress(std::string_view host) {
  if (host == "localhost" || host == "127.0.0.1" || host == "::1") return true;
  const auto address = ParseIP(host);
  if (!address) return false;
  if (address->is_v4()) return (address->to_v4().to_uint() >> 24) == 127;
  return address->to_v6() == ip::address_v6::loopback();
}

// Decrements a counter when the connection handler ends, however it ends.
template <class Release>
class OnExit {
 public:
  explicit OnExit(Release release) : release_(std::move(release)) {}
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;
  ~OnExit() { release_(); }

 private:
  Release release_;
};

std::string remoteText(const ip::tcp::socket& socket) {
  ErrorCode ec;
  const auto endpoint = socket.remote_endpoint(ec);
  return ec ? std::string("unknown") : EndpointText(endpoint);
}

// The same connection, served from executor: a relay runs on the executor of the
// tunnel's stream, so both of its streams are driven from one place.
Result<ip::tcp::socket> moveToExecutor(ip::tcp::socket socket, const asio::any_io_executor& executor) {
  if (socket.get_executor() == executor) return socket;
  ErrorCode ec;
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return Error::FromCode(ec);
  const auto handle = socket.release(ec);
  if (ec) return Error::FromCode(ec);
  ip::tcp::socket moved(executor);
  moved.assign(protocol, handle, ec);
  if (ec) return Error::FromCode(ec);
  return moved;
}

Awaitable<void> relay(Stream client, Stream target) {
  auto relaying = RelayBothWays(client, target, HalfClosingRelay(std::chrono::nanoseconds::zero()));
  auto [in, out] = co_await std::move(relaying);
  if (IsNotableCopyError(in)) {
    const ErrorCode ec = in.writeError ? in.writeError : in.readError;
    LogDebugf("[MultiplexedSOCKS5] Client->target error: {}", ec.message());
  }
  if (IsNotableCopyError(out)) {
    const ErrorCode ec = out.writeError ? out.writeError : out.readError;
    LogDebugf("[MultiplexedSOCKS5] Target->client error: {}", ec.message());
  }
  LogDebugf("[MultiplexedSOCKS5] Connection closed (in: {}, out: {})", in.bytes, out.bytes);
  client.Close();
  target.Close();
}

}  // namespace

std::shared_ptr<MultiplexedServer> MultiplexedServer::NewMultiplexedServer(const asio::any_io_executor& executor,
                                                                           std::string bindAddress, int localPort,
                                                                           MultiplexedServerOptions options) {
  return std::shared_ptr<MultiplexedServer>(
      new MultiplexedServer(executor, std::move(bindAddress), localPort, std::move(options)));
}

MultiplexedServer::MultiplexedServer(const asio::any_io_executor& executor, std::string bindAddress, int localPort,
                                     MultiplexedServerOptions options)
    : executor_(asio::make_strand(UnstrandedExecutor(executor))),
      bindAddress_(std::move(bindAddress)),
      localPort_(localPort),
      options_(std::move(options)) {}

Error MultiplexedServer::RegisterBackend(std::shared_ptr<TunnelBackend> backend) {
  if (!backend) return Error::New("backend cannot be nil");
  if (backend->TunnelUUID.empty()) return Error::New("backend tunnel UUID cannot be empty");
  if (!backend->Dial) return Error::New("backend dial function cannot be nil");
  std::unique_lock lock(mu_);
  checkTargetOverlap(*backend);
  backends_[backend->TunnelUUID] = backend;
  rebuildBackendOrder();
  LogInfof("[MultiplexedSOCKS5] Registered backend for tunnel {} ({}) with {} allowed targets", backend->TunnelName,
           backend->TunnelUUID, backend->AllowedTargets.size());
  return {};
}

bool MultiplexedServer::UnregisterBackend(const std::string& tunnelUUID) {
  std::unique_lock lock(mu_);
  const auto it = backends_.find(tunnelUUID);
  if (it == backends_.end()) return false;
  const std::shared_ptr<TunnelBackend> backend = it->second;
  backends_.erase(it);
  rebuildBackendOrder();
  LogInfof("[MultiplexedSOCKS5] Unregistered backend for tunnel {} ({})", backend->TunnelName, backend->TunnelUUID);
  return true;
}

int MultiplexedServer::BackendCount() const {
  std::shared_lock lock(mu_);
  return static_cast<int>(backends_.size());
}

void MultiplexedServer::checkTargetOverlap(const TunnelBackend& backend) const {
  for (const auto& [uuid, other] : backends_) {
    if (uuid == backend.TunnelUUID) continue;
    for (const AllowedTarget& mine : backend.AllowedTargets) {
      for (const AllowedTarget& theirs : other->AllowedTargets) {
        if (!TargetsOverlap(mine, theirs)) continue;
        LogWarnf("[MultiplexedSOCKS5] Target overlap detected: {}:{} (tunnel {}) overlaps with {}:{} (tunnel {})",
                 mine.Host, mine.Port, backend.TunnelName, theirs.Host, theirs.Port, other->TunnelName);
      }
    }
  }
}

void MultiplexedServer::rebuildBackendOrder() {
  backendOrder_.clear();
  for (const auto& [uuid, backend] : backends_) backendOrder_.push_back(backend);
  std::stable_sort(backendOrder_.begin(), backendOrder_.end(), [](const auto& a, const auto& b) {
    if (a->Priority != b->Priority) return a->Priority < b->Priority;
    return a->TunnelUUID < b->TunnelUUID;
  });
}

std::shared_ptr<TunnelBackend> MultiplexedServer::FindMatchingBackend(std::string_view host, int port) const {
  std::shared_lock lock(mu_);
  for (const auto& backend : backendOrder_) {
    if (IsTargetAllowed(backend->AllowedTargets, host, port)) return backend;
  }
  return nullptr;
}

Error MultiplexedServer::Start() {
  std::string host = bindAddress_;
  if (!isLoopbackAddress(host)) {
    LogWarnf("[MultiplexedSOCKS5] Security: Bind address {} is not loopback, forcing 127.0.0.1", host);
    host = "127.0.0.1";
  }
  const std::string address = JoinHostPort(host, std::to_string(localPort_));
  const auto listenFailure = [&](ErrorCode ec) {
    return Error::FromCode(ec, fmt::format("failed to start MultiplexedSOCKS5 server on {}", address));
  };
  if (localPort_ < 0 || localPort_ > 65535) return listenFailure(make_error_code(asio::error::invalid_argument));
  const auto ipAddress = ParseIP(host == "localhost" ? "127.0.0.1" : host);
  const ip::tcp::endpoint endpoint(*ipAddress, static_cast<uint16_t>(localPort_));
  auto listener = std::make_shared<ip::tcp::acceptor>(executor_);
  ErrorCode ec;
  listener->open(endpoint.protocol(), ec);
  if (!ec) listener->set_option(ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener->bind(endpoint, ec);
  if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return listenFailure(ec);
  {
    std::unique_lock lock(mu_);
    bindAddress_ = host;
    listener_ = listener;
  }
  running_ = true;
  LogInfof("[MultiplexedSOCKS5] Server started on {} (loopback-only enforced)", GetBindAddress());
  tasks_.Spawn(executor_, acceptLoop(listener));
  return {};
}

Awaitable<void> MultiplexedServer::Stop() {
  bool wasRunning = true;
  if (!running_.compare_exchange_strong(wasRunning, false)) co_return;
  auto self = shared_from_this();
  stopScope_->Cancel();
  {
    std::unique_lock lock(mu_);
    // The acceptor belongs to its executor: closing it there ends the pending accept.
    asio::post(executor_, [listener = listener_] {
      ErrorCode ec;
      listener->close(ec);
    });
  }
  auto waiting = tasks_.WaitFor(kStopWait, options_.time);
  const bool ended = co_await std::move(waiting);
  if (!ended) LogWarnf("[MultiplexedSOCKS5] Timeout waiting for connections to close");
  LogInfof("[MultiplexedSOCKS5] Server stopped on {}:{}", bindAddress_, localPort_);
}

std::string MultiplexedServer::GetBindAddress() const {
  std::shared_lock lock(mu_);
  if (listener_ && listener_->is_open()) {
    ErrorCode ec;
    const auto endpoint = listener_->local_endpoint(ec);
    if (!ec) return EndpointText(endpoint);
  }
  return fmt::format("{}:{}", bindAddress_, localPort_);
}

Awaitable<void> MultiplexedServer::acceptLoop(std::shared_ptr<ip::tcp::acceptor> listener) {
  auto self = shared_from_this();
  if (!listener) {
    LogWarnf("[MultiplexedSOCKS5] Accept loop started with nil listener");
    co_return;
  }
  while (!stopScope_->IsCancelled()) {
    // Each connection gets a strand of its own until its relay moves to the tunnel's.
    auto strand = asio::make_strand(UnstrandedExecutor(executor_));
    auto [ec, socket] = co_await listener->async_accept(strand, kUseAwaitableTuple);
    if (ec) {
      if (!running_) co_return;
      LogWarnf("[MultiplexedSOCKS5] Accept error: {}", ec.message());
      co_await options_.time->Sleep(kConnectionAcceptRetry);
      continue;
    }
    const auto executor = socket.get_executor();
    tasks_.Spawn(executor, handleConnection(std::move(socket)));
  }
}

bool MultiplexedServer::admitConnection(const std::string& clientAddress) {
  std::lock_guard lock(statsMux_);
  if (options_.maxConnections > 0 && activeConns_ >= options_.maxConnections) {
    LogWarnf("[MultiplexedSOCKS5] Connection limit reached ({}), rejecting connection from {}", options_.maxConnections,
             clientAddress);
    return false;
  }
  ++activeConns_;
  return true;
}

void MultiplexedServer::releaseConnection() {
  std::lock_guard lock(statsMux_);
  --activeConns_;
}

Awaitable<void> MultiplexedServer::handleConnection(ip::tcp::socket client) {
  auto self = shared_from_this();
  const std::string clientAddress = remoteText(client);
  if (!admitConnection(clientAddress)) co_return;  // the socket closes unanswered
  OnExit connectionSlot([this] { releaseConnection(); });
  LogDebugf("[MultiplexedSOCKS5] New connection from {}", clientAddress);

  // One time limit for method selection and request together.
  const auto handshakeEnd = options_.time->After(options_.handshakeTimeout);
  auto remaining = [&] { return handshakeEnd - options_.time->MonotonicNow(); };
  auto authenticating = WithinLimit(remaining(), HandleAuth(client), options_.time);
  auto auth = co_await std::move(authenticating);
  if (!auth.ok()) {
    LogWarnf("[MultiplexedSOCKS5] Auth failed: {}", auth.error());
    co_return;
  }
  auto requesting = WithinLimit(remaining(), HandleRequest(client), options_.time);
  auto request = co_await std::move(requesting);
  if (!request.ok()) {
    LogWarnf("[MultiplexedSOCKS5] Request failed: {}", request.error());
    co_return;
  }

  const std::shared_ptr<TunnelBackend> backend = FindMatchingBackend(request->host, request->port);
  if (!backend) {
    LogWarnf("[MultiplexedSOCKS5] No matching backend for target {}:{}", request->host, request->port);
    co_await SendReply(client, ReplyCode::kNotAllowed);
    co_return;
  }
  ++backend->activeConns;
  OnExit backendSlot([backend] { --backend->activeConns; });
  LogInfof("[MultiplexedSOCKS5] Connecting to {}:{} via tunnel {} ({})", request->host, request->port,
           backend->TunnelName, backend->TunnelUUID);

  auto dialing = backend->Dial(request->host, request->port);
  auto target = co_await std::move(dialing);
  if (!target.ok()) {
    LogWarnf("[MultiplexedSOCKS5] Failed to dial {}:{} via tunnel {}: {}", request->host, request->port,
             backend->TunnelName, target.error());
    co_await SendReply(client, ReplyCode::kHostUnreachable);
    co_return;
  }
  if (const ErrorCode ec = co_await SendReply(client, ReplyCode::kSucceeded)) {
    LogWarnf("[MultiplexedSOCKS5] Failed to send success reply: {}", ec.message());
    target->Close();
    co_return;
  }
  LogInfof("[MultiplexedSOCKS5] Tunnel established: {} -> {}:{} (via {})", clientAddress, request->host, request->port,
           backend->TunnelName);

  const auto tunnelExecutor = target->get_executor();
  auto moved = moveToExecutor(std::move(client), tunnelExecutor);
  if (!moved.ok()) {
    LogWarnf("[MultiplexedSOCKS5] Failed to relay {}: {}", clientAddress, moved.error());
    target->Close();
    co_return;
  }
  Stream clientStream = MakeTcpStream(std::move(*moved), options_.time);
  auto relaying =
      asio::co_spawn(tunnelExecutor, relay(std::move(clientStream), std::move(*target)), asio::use_awaitable);
  co_await std::move(relaying);
}

}  // namespace corvane::permanent
