/*
 * Carries out the agent's three persistent-tunnel commands against the shared tunnel slot.
 * Establish decodes the payload, stops whatever tunnel the slot holds, then builds a new tunnel
 * with the configured proxy. It wires the tunnel's state reports to the agent status, starts it,
 * and only then stores it and passes it to the hand-over callback. Stop empties the slot and
 * reports "stopped" even when nothing was running. A JWT update goes to whatever tunnel the slot
 * holds at that moment.
 */
#include "tunnels/persistent_commands.h"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/executor.h"
#include "tunnels/payloads.h"
#include "tunnels/status.h"

namespace corvane::tunnels {

namespace {

// A URL fit for the log: a password in it is replaced.
std::string redactURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed || !parsed->has_password()) return std::string(text);
  boost::urls::url url(*parsed);
  url.set_password("xxxxx");
  return std::string(url.buffer());
}

}  // namespace

Awaitable<Error> PersistentTunnelCommands::HandleEstablish(const ipc::Message& message) {
  // The lambda below captures this by copy, so the status callback keeps its own sink and does not
  // refer back to this object.
  const LogSink& log = log_;
  auto payload = DecodeEstablishPersistentTunnel(message.Data);
  if (!payload) {
    log("error", fmt::format("Failed to parse establish_persistent_tunnel: {}", payload.error()));
    co_return payload.error();
  }
  // A missing URL or token is not reported as a failure. Because this check comes before Take, the
  // running tunnel is left untouched.
  if (payload->JumpProxyURL.empty() || payload->JWTToken.empty()) {
    log("warn", "establish_persistent_tunnel missing jump_proxy_url or jwt_token, ignoring");
    co_return Error();
  }
  log("info", fmt::format("Establishing persistent tunnel to {}", redactURL(payload->JumpProxyURL)));

  // The old tunnel is taken out under the lock and stopped outside it: stopping waits
  // on the network.
  if (auto old = slot_->Take()) co_await old->Stop();

  mtls::PersistentTunnelOptions options{.AgentUUID = payload->AgentUUID,
                                        .JumpProxyURL = payload->JumpProxyURL,
                                        .JumpProxyTunnelURL = payload->JumpProxyTunnelURL,
                                        .JWTToken = payload->JWTToken,
                                        .Proxy = proxy_};
  const auto executor = UnstrandedExecutor(co_await asio::this_coro::executor);
  auto created = mtls::PersistentAgentTunnel::NewPersistentAgentTunnel(executor, std::move(options));
  // The old tunnel was already taken and stopped, so after this failure no persistent tunnel runs
  // and the slot stays empty.
  if (!created) {
    log("error", fmt::format("Failed to create persistent agent tunnel: {}", created.error()));
    status_->PersistentTunnelStatus(kStatusError, created.error().Text(), payload->JumpProxyURL);
    co_return created.error();
  }
  std::shared_ptr<mtls::PersistentAgentTunnel> tunnel = *created;
  // The URL is read once from the tunnel. The callback and the start-failure status both use this
  // copy.
  const std::string url = tunnel->JumpProxyURL();
  // The tunnel may report after the feature is gone: it holds the status sender weakly.
  tunnel->SetStatusCallback([weak = std::weak_ptr<const AgentStatus>(status_), log, url](std::string_view state) {
    // Once the status sender is gone, late state reports are dropped without being logged.
    auto status = weak.lock();
    if (!status) return;
    log("info", fmt::format("Persistent tunnel state: {} (target={})", state, redactURL(url)));
    status->PersistentTunnelStatus(state, "", url);
  });
  // A start that fails also leaves the slot empty, and the error reaches the agent as an error
  // status.
  auto starting = tunnel->Start();
  if (Error err = co_await std::move(starting)) {
    log("error", fmt::format("Failed to start persistent agent tunnel: {}", err));
    status_->PersistentTunnelStatus(kStatusError, err.Text(), url);
    co_return err;
  }
  // The tunnel is stored only after Start succeeds, so Get and Take never return a tunnel whose
  // start failed.
  slot_->Set(tunnel);
  // Permanent tunnels move to the new tunnel: later dials use it and destination
  // tunnels register their names on it.
  if (handOver_) handOver_(tunnel);
  // A successful Start does not guarantee a live session. The log records which case occurred.
  if (tunnel->HasLiveSession()) {
    log("info", "Persistent agent tunnel established and connected");
  } else {
    log("warn", "Persistent agent tunnel started but not yet connected (reconnecting in background)");
  }
  co_return Error();
}

// The slot is emptied first, so a concurrent JWT update finds no tunnel. When the slot was already
// empty, "stopped" is still reported, with an empty URL.
Awaitable<Error> PersistentTunnelCommands::HandleStop(const ipc::Message& /*message*/) {
  log_("info", "Received stop_persistent_tunnel, tearing down persistent tunnel");
  std::shared_ptr<mtls::PersistentAgentTunnel> tunnel = slot_->Take();
  std::string url;
  if (tunnel) {
    url = tunnel->JumpProxyURL();
    co_await tunnel->Stop();
    log_("info", "Persistent tunnel stopped (per-session mTLS mode active)");
  }
  status_->PersistentTunnelStatus("stopped", "", url);
  co_return Error();
}

// A payload that cannot be decoded returns an error. An empty token is ignored without a log line.
// A token that arrives when no tunnel exists is only logged at debug.
Awaitable<Error> PersistentTunnelCommands::HandleUpdateJWT(const ipc::Message& message) {
  auto token = DecodeUpdatePersistentTunnelJWT(message.Data);
  if (!token) {
    log_("warn", fmt::format("Failed to parse update_persistent_tunnel_jwt: {}", token.error()));
    co_return token.error();
  }
  if (token->empty()) co_return Error();
  if (auto tunnel = slot_->Get()) {
    tunnel->UpdateJWTToken(std::move(*token));
  } else {
    log_("debug", "Ignoring JWT update: no persistent tunnel configured");
  }
  co_return Error();
}

}  // namespace corvane::tunnels
