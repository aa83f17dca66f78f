// A WebSocket upgrade: a fresh connection to the target, the upgrade request written to
// it, and from then on raw bytes both ways (the target's 101 answer among them) until
// both directions have ended.

#include <boost/asio/write.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "core/copy.h"
#include "httpforward/exchange.h"
#include "logger/logger.h"

namespace corvane::httpforward {

namespace {

using logger::LogDebugf;
using logger::LogWarnf;

}  // namespace

Awaitable<void> Forwarder::handleWebSocket(Exchange& exchange) {
  Stream& client = *exchange.client;
  auto& request = exchange.request->get();
  LogDebugf("[HTTPForward] Session {}: WebSocket upgrade {}", sessionID_, exchange.path);
  auto badGateway = [&]() -> Awaitable<void> {
    auto answering = WritePlainResponse(client, http::status::bad_gateway, "Bad Gateway", request.version(), false);
    co_await std::move(answering);
  };

  auto connecting = ConnectTarget(origin_);
  auto connected = co_await std::move(connecting);
  if (!connected.ok()) {
    LogWarnf("[HTTPForward] Session {}: WebSocket dial failed: {}", sessionID_, connected.error());
    auto answering = badGateway();
    co_await std::move(answering);
    co_return;
  }
  std::shared_ptr<asio::ssl::context> tls;
  if (origin_.scheme == "https") {
    const bool insecure = AllowInsecureWebProxyTLS();
    if (insecure) {
      LogWarnf("[HTTPForward] Session {}: TLS verification disabled for WSS target via {}", sessionID_,
               kInsecureTLSVariable);
    }
    auto context = NewTargetTLSContext(insecure);
    if (context.ok()) tls = *context;
  }
  if (origin_.scheme == "https" && !tls) {
    ErrorCode ignored;
    connected->close(ignored);
    auto answering = badGateway();
    co_await std::move(answering);
    co_return;
  }
  // The handshake has no time limit of its own: the session's end bounds it.
  auto securing = SecureTarget(origin_, std::move(*connected), tls, std::chrono::nanoseconds::zero());
  auto secured = co_await std::move(securing);
  if (!secured.ok()) {
    auto answering = badGateway();
    co_await std::move(answering);
    co_return;
  }
  auto target = std::make_shared<Stream>(std::move(*secured));
  auto closeWhenForced = exchange.force->OnCancel([target] { target->Close(); });

  request.set(http::field::host, origin_.authority);
  request.target(OriginForm(request.target()));
  http::request_serializer<http::buffer_body> requestOut(request);
  auto [writeError, written] = co_await http::async_write_header(*target, requestOut, kUseAwaitableTuple);
  if (writeError) {
    target->Close();
    auto answering = badGateway();
    co_await std::move(answering);
    co_return;
  }
  // The connection leaves HTTP here: the relay is as long-lived as the WebSocket, so the
  // server's per-request time limits no longer apply.
  client.SetDeadline({});
  if (exchange.buffer.size() > 0) {
    auto [ec, n] = co_await asio::async_write(*target, exchange.buffer.data(), kUseAwaitableTuple);
    exchange.buffer.consume(exchange.buffer.size());
    if (ec) {
      target->Close();
      co_return;
    }
  }
  auto relaying = RelayBothWays(client, *target);
  const auto [toTarget, toClient] = co_await std::move(relaying);
  LogDebugf("[HTTPForward] Session {}: WebSocket relay ended ({} bytes to the target, {} to the client)", sessionID_,
            toTarget.bytes, toClient.bytes);
  target->Close();
}

}  // namespace corvane::httpforward
