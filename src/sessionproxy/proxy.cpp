/*
 * Wraps one session's allowlist in a SOCKS5 server. NewProxy builds the Whitelist and points the
 * server's rules at allow and its dial at dialWithTimeout. ServeOnConnection runs that server over
 * a stream the caller owns. The listening mode works differently: Start binds an acceptor, and its
 * accept loop spawns one serving task per socket. Stop cancels stopScope_ and closes the acceptor,
 * which ends the loop. mu_ guards running_ and listener_; the counters are atomics that allow
 * updates from any connection.
 */
#include "sessionproxy/proxy.h"

#include <mutex>

#include "core/format.h"
#include "core/socket_stream.h"
#include "logger/logger.h"

namespace corvane::sessionproxy {

namespace {

namespace ip = boost::asio::ip;
using asio::experimental::awaitable_operators::operator||;
using logger::LogDebugf;
using logger::LogInfof;
using logger::LogWarnf;

// The server's lines go to the debug log, one line each.
void logServerLine(std::string_view line) {
  // Only one trailing newline is dropped, so a line ending in "\r\n" keeps its "\r".
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  LogDebugf("[SOCKS5] {}", line);
}

}  // namespace

Result<std::shared_ptr<Proxy>> Proxy::NewProxyForTargets(std::string sessionID, std::string allowedTargets,
                                                         ProxyNetwork network) {
  // The checks run in this order: empty text, JSON that does not parse, a list with no entries
  // ("[]" and "null" both end here), then an empty session ID.
  if (allowedTargets.empty()) return Error::New("allowed targets cannot be empty");
  auto entries = ParseAllowlist(allowedTargets);
  if (!entries.ok()) return Wrapf(entries.error(), "invalid targets JSON format");
  if (entries->empty()) return Error::New("at least one target is required");
  if (sessionID.empty()) return Error::New("session ID cannot be empty");
  ProxyConfig config{std::move(sessionID), std::move(allowedTargets), "", kDefaultDialTimeout};
  return NewProxy(std::move(config), std::move(network));
}

Result<std::shared_ptr<Proxy>> Proxy::NewProxy(ProxyConfig config, ProxyNetwork network) {
  auto whitelist = Whitelist::NewWhitelist(config.AllowedHosts, network.resolve);
  if (!whitelist.ok()) return Wrapf(whitelist.error(), "failed to create whitelist");
  // NewWhitelist skips entries that ParseHostPattern refuses, so a list whose entries are all
  // refused arrives here with a count of zero.
  if ((*whitelist)->Count() == 0) return Error::New("whitelist is empty - at least one allowed host is required");
  if (config.DialTimeout == std::chrono::nanoseconds::zero()) config.DialTimeout = kDefaultDialTimeout;
  std::shared_ptr<Proxy> proxy(new Proxy(std::move(config), std::move(*whitelist)));
  proxy->network_ = std::move(network);
  // The proxy outlives every connection it serves (its owners hold it until they end),
  // so the options may refer to it directly.
  Proxy* self = proxy.get();
  proxy->server_.rules = [self](const socks5::RuleRequest& request) { return self->allow(request); };
  proxy->server_.resolve = proxy->network_.resolve;
  proxy->server_.dial = [self](ip::tcp::endpoint endpoint) { return self->dialWithTimeout(endpoint); };
  proxy->server_.log = logServerLine;
  return proxy;
}

// Every request adds to the total and then to exactly one of allowed or denied. A destination
// passes only when the decision allows it and leaves some address to dial. So a name entry that
// matches a destination which came with no addresses is counted and logged as denied. An empty
// returned list means refused.
std::vector<ip::address> Proxy::allow(const socks5::RuleRequest& request) {
  connectionsTotal_.fetch_add(1);
  const socks5::Address& destination = request.destination;
  const std::string candidate = JoinHostPort(destination.host, destination.port);
  Decision decision = whitelist_->Decide(candidate, request.addresses);
  if (decision.allowed && !decision.permitted.empty()) {
    connectionsAllowed_.fetch_add(1);
    LogDebugf("[SOCKS5] Connection allowed to {}:{}", destination.host, destination.port);
    return std::move(decision.permitted);
  }
  connectionsDenied_.fetch_add(1);
  LogInfof("[SOCKS5] Connection denied: {} not in whitelist", candidate);
  return {};
}

// An injected dial is used as it is, without the DialTimeout race below.
Awaitable<Result<ip::tcp::socket>> Proxy::dialWithTimeout(ip::tcp::endpoint endpoint) {
  if (network_.dial) {
    auto dialing = network_.dial(endpoint);
    co_return co_await std::move(dialing);
  }
  const auto executor = co_await asio::this_coro::executor;
  ip::tcp::socket socket(executor);
  asio::steady_timer timer(executor, config_.DialTimeout);
  auto racing = socket.async_connect(endpoint, kUseAwaitableTuple) || timer.async_wait(kUseAwaitableTuple);
  auto outcome = co_await std::move(racing);
  const std::string address = EndpointText(endpoint);
  if (outcome.index() == 1) co_return Errorf("dial tcp {}: i/o timeout", address);
  if (auto [ec] = std::get<0>(outcome); ec) co_return Error::FromCode(ec, fmt::format("dial tcp {}", address));
  co_return std::move(socket);
}

Awaitable<void> Proxy::ServeOnConnection(Stream& connection) {
  auto serving = socks5::ServeConnection(server_, connection);
  const Error err = co_await std::move(serving);
  // A client ending the stream at end of file is the normal end and is not logged.
  if (err && !Is(err, asio::error::eof)) {
    LogDebugf("[SOCKS5] Connection error for session {}: {}", config_.SessionID, err);
  }
}

Error Proxy::Start(const asio::any_io_executor& executor, CancelScopePtr ctx) {
  std::string bound;
  {
    // The whole setup runs under one lock, and running_ is set only after listen succeeds, so a
    // failed Start leaves the proxy stopped.
    std::unique_lock lock(mu_);
    if (running_) return Error::New("proxy already running");
    const std::string address = config_.ListenAddr.empty() ? "127.0.0.1:0" : config_.ListenAddr;
    std::string host, port;
    ErrorCode ec;
    if (!SplitHostPort(address, host, port)) return Errorf("failed to listen on {}: missing port in address", address);
    const Result<int> portNumber = ResolvePort(port);
    if (!portNumber.ok()) return Wrapf(portNumber.error(), "failed to listen on {}", address);
    // An empty host listens on every IPv4 interface. A host that is not an address leaves ec set,
    // which skips every step below and is reported as the listen error.
    const ip::address ipAddress = ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
    auto listener = std::make_shared<ip::tcp::acceptor>(executor);
    const ip::tcp::endpoint endpoint(ipAddress, static_cast<uint16_t>(*portNumber));
    if (!ec) listener->open(endpoint.protocol(), ec);
    if (!ec) listener->set_option(ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) listener->bind(endpoint, ec);
    if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return Error::FromCode(ec, fmt::format("failed to listen on {}", address));
    listener_ = listener;
    running_ = true;
    bound = EndpointText(listener->local_endpoint(ec));
  }
  LogInfof("[SOCKS5] Starting proxy for session {} on {} (whitelist: {} hosts)", config_.SessionID, bound,
           whitelist_->Count());
  // The callback holds only a weak pointer, so the registration does not keep the proxy alive, and
  // a cancel after the proxy is gone does nothing.
  if (ctx)
    stopWithCtx_ = ctx->OnCancel([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->Stop();
    });
  std::shared_lock lock(mu_);
  tasks_.Spawn(executor, acceptLoop(listener_));
  return {};
}

Awaitable<void> Proxy::acceptLoop(std::shared_ptr<ip::tcp::acceptor> listener) {
  // The strong reference keeps the proxy alive while an accept is pending. The loop ends at the
  // first accept error. After Stop, that error comes from the close and stopScope_ is already
  // cancelled, so no warning is logged.
  auto self = shared_from_this();
  while (true) {
    auto [ec, socket] = co_await listener->async_accept(kUseAwaitableTuple);
    if (ec) {
      if (!stopScope_->IsCancelled())
        LogWarnf("[SOCKS5] Server error for session {}: {}", config_.SessionID, ec.message());
      co_return;
    }
    const auto executor = socket.get_executor();
    tasks_.Spawn(executor, serveAccepted(MakeTcpStream(std::move(socket))));
  }
}

Awaitable<void> Proxy::serveAccepted(Stream connection) {
  auto self = shared_from_this();
  auto serving = ServeOnConnection(connection);
  co_await std::move(serving);
  // ServeOnConnection leaves closing to its caller, so the accepted stream is closed here.
  connection.Close();
}

Error Proxy::Stop() {
  const Error result;
  // Only the first call acts; later calls return at once. The returned Error is always empty.
  std::call_once(stopOnce_, [&] {
    std::unique_lock lock(mu_);
    if (!running_) return;
    stopScope_->Cancel();
    running_ = false;
    // The acceptor belongs to its executor: the close runs there, which ends the pending
    // accept and with it the accept loop.
    asio::post(listener_->get_executor(), [listener = listener_] {
      ErrorCode ec;
      listener->close(ec);
    });
    LogInfof("[SOCKS5] Stopped proxy for session {} (connections: {} total, {} allowed, {} denied)", config_.SessionID,
             connectionsTotal_.load(), connectionsAllowed_.load(), connectionsDenied_.load());
  });
  return result;
}

bool Proxy::IsRunning() const {
  std::shared_lock lock(mu_);
  return running_;
}

std::string Proxy::ListenAddress() const {
  std::shared_lock lock(mu_);
  if (!running_) return {};
  ErrorCode ec;
  return EndpointText(listener_->local_endpoint(ec));
}

}  // namespace corvane::sessionproxy
