/*
 * Builds and pools connections to the one target origin. Get first tries takeIdle, which drops
 * expired entries and hands back the newest idle connection made on the caller's executor.
 * Otherwise Get dials with ConnectTarget and wraps the socket with SecureTarget. Put returns a
 * finished connection to the back of idle_, evicting the front entry when full. CloseIdle, also
 * run by the destructor, empties the pool. All idle_ access is under mu_, and streams are closed
 * only after the lock is released.
 */
#include "httpforward/transport.h"

#include <boost/asio/ssl/stream.hpp>

#include <algorithm>

#include "core/socket_stream.h"
#include "core/time_limit.h"
#include "core/tls_stream.h"
#include "netproxy/connect.h"
#include "rootcerts/rootcerts.h"

namespace corvane::httpforward {

namespace {

// The handshake's error as text: the verifier's own reason when it refused the target.
Error handshakeError(SSL* ssl, const ErrorCode& ec) {
  // Any result other than X509_V_OK means verification refused the peer. That refusal is reported
  // instead of the generic handshake error code.
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    const std::string reason = rootcerts::RefusalOf(ssl);
    // The reason from rootcerts::RefusalOf is preferred; OpenSSL's text for the verify code is the
    // fallback when that reason is empty.
    return Error::New("tls: " + (reason.empty() ? std::string(X509_verify_cert_error_string(verify)) : reason));
  }
  return Error::FromCode(ec, "tls handshake");
}

Awaitable<Result<Stream>> handshake(TlsSocket& tls) {
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kUseAwaitableTuple);
  if (ec) co_return handshakeError(tls.native_handle(), ec);
  co_return MakeTlsStream(std::move(tls));
}

}  // namespace

Result<std::shared_ptr<asio::ssl::context>> NewTargetTLSContext(bool insecure) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX* native = context->native_handle();
  // A return value other than 1 means the floor could not be set, and no context is returned.
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) return Error::New("set minimum TLS version");
  if (insecure) {
    // In insecure mode no verification is set up and the trust pool is never applied.
    SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);
    return context;
  }
  if (Error err = rootcerts::Pool().ApplyTo(native)) return err;
  // The context's current callback is passed back, so turning on SSL_VERIFY_PEER keeps whatever
  // callback is already installed.
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, SSL_CTX_get_verify_callback(native));
  return context;
}

Awaitable<Result<asio::ip::tcp::socket>> ConnectTarget(const TargetOrigin& origin) {
  auto connecting = netproxy::ConnectTCP(origin.authority, kDialTimeout);
  auto connected = co_await std::move(connecting);
  if (!connected.ok()) co_return Wrapf(connected.error(), "dial tcp {}", origin.authority);
  // TCP keep-alive probes every kKeepAlivePeriod let a dead peer surface on idle or long-lived
  // connections.
  SetKeepAlive(*connected);
  SetKeepAlivePeriod(*connected, kKeepAlivePeriod);
  co_return std::move(*connected);
}

Awaitable<Result<Stream>> SecureTarget(const TargetOrigin& origin, asio::ip::tcp::socket socket,
                                       std::shared_ptr<asio::ssl::context> tls,
                                       std::chrono::nanoseconds handshakeLimit) {
  // For http the tls context is never touched, so it may be null.
  if (origin.scheme != "https") co_return MakeTcpStream(std::move(socket));
  TlsSocket secured(std::move(socket), *tls);
  // The server name is set before the handshake; if that fails, the raw socket is closed and the
  // error returned.
  if (Error err = ExpectServerName(secured.native_handle(), origin.host)) {
    ErrorCode ignored;
    secured.next_layer().close(ignored);
    co_return err;
  }
  auto shaking = handshake(secured);
  // This value is replaced in both branches below; it only gives out a starting state.
  Result<Stream> out = Error::New("tls handshake not run");
  // A zero limit means no bound; any other value races the handshake against WithinLimit.
  if (handshakeLimit.count() == 0) {
    out = co_await std::move(shaking);
  } else {
    auto limited = WithinLimit<Stream>(handshakeLimit, std::move(shaking));
    out = co_await std::move(limited);
  }
  // On failure the socket is still owned by secured, so it is closed here rather than leaked.
  if (!out.ok()) {
    ErrorCode ignored;
    secured.next_layer().close(ignored);
  }
  co_return out;
}

Transport::Transport(TargetOrigin origin, std::shared_ptr<asio::ssl::context> tls, TimeSourcePtr time)
    : origin_(std::move(origin)), tls_(std::move(tls)), time_(std::move(time)) {}

Transport::~Transport() { CloseIdle(); }

std::optional<Stream> Transport::takeIdle(const asio::any_io_executor& executor) {
  std::vector<Stream> expired;
  std::optional<Stream> found;
  {
    std::lock_guard lock(mu_);
    // An entry is expired when it was put more than 90 s ago. With now at 200 s, cutoff is 110 s,
    // so an entry from 100 s is dropped and one from 150 s stays.
    const auto oldest = time_->MonotonicNow() - kIdleConnectionTimeout;
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (it->since < oldest) {
        expired.push_back(std::move(it->stream));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
    // The most recently used one first: the least likely to have been closed by the target.
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->executor == executor) {
        found = std::move(it->stream);
        // std::next(it).base() is the forward iterator to the same element the reverse iterator
        // points at.
        idle_.erase(std::next(it).base());
        break;
      }
    }
  }
  // Expired streams are closed after the lock is released, so Close never runs under mu_.
  for (Stream& stream : expired) stream.Close();
  return found;
}

Awaitable<Result<Transport::Connection>> Transport::Get() {
  const auto executor = co_await asio::this_coro::executor;
  // reused is true only for pooled connections; reverseProxy uses it to allow one retry.
  if (std::optional<Stream> idle = takeIdle(executor)) co_return Connection{std::move(*idle), true};
  auto connecting = ConnectTarget(origin_);
  auto connected = co_await std::move(connecting);
  if (!connected.ok()) co_return connected.error();
  // Unlike the WebSocket path, pooled dials bound the TLS handshake by kTLSHandshakeTimeout.
  auto securing = SecureTarget(origin_, std::move(*connected), tls_, kTLSHandshakeTimeout);
  Result<Stream> dialed = co_await std::move(securing);
  if (!dialed.ok()) co_return dialed.error();
  co_return Connection{std::move(*dialed), false};
}

void Transport::Put(Stream stream) {
  const auto executor = stream.get_executor();
  std::optional<Stream> dropped;
  {
    std::lock_guard lock(mu_);
    // At capacity the front entry, the one put longest ago, is evicted to make room.
    if (idle_.size() >= kMaxIdleConnections) {
      dropped = std::move(idle_.front().stream);
      idle_.erase(idle_.begin());
    }
    idle_.push_back(Idle{std::move(stream), executor, time_->MonotonicNow()});
  }
  // The evicted stream is closed outside the lock.
  if (dropped) dropped->Close();
}

void Transport::CloseIdle() {
  std::vector<Idle> idle;
  {
    std::lock_guard lock(mu_);
    // Swapping empties the pool under the lock; the old entries are closed afterwards.
    idle.swap(idle_);
  }
  for (Idle& entry : idle) entry.stream.Close();
}

std::size_t Transport::IdleCount() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace corvane::httpforward
