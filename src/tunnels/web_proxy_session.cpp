#include "tunnels/web_proxy_session.h"

#include <fmt/format.h>

#include <cstdint>

#include "httpforward/forwarder.h"
#include "httpforward/listener.h"

namespace corvane::tunnels {

namespace {

using asio::experimental::awaitable_operators::operator&&;
using asio::experimental::awaitable_operators::operator||;

// Cancels ctx when the session expires; ends when ctx is cancelled, either way.
Awaitable<void> cancelAtExpiry(CancelScopePtr ctx, std::shared_ptr<const Clock> clock, Time expiresAt) {
  // The session's clock decides; a clock that can also wait (a test's manual one) is waited on.
  auto time = std::dynamic_pointer_cast<const TimeSource>(clock);
  if (!time) time = DefaultTimeSource();
  const std::chrono::nanoseconds remaining = expiresAt.Since(clock->Now());
  if (remaining > std::chrono::nanoseconds::zero()) {
    auto sleeping = time->Sleep(remaining);
    auto waiting = std::move(sleeping) || ctx->Wait();
    co_await std::move(waiting);
  }
  ctx->Cancel();
}

// Serves until ctx is cancelled or the listener fails, then releases ctx.
Awaitable<Error> serveAndRelease(std::shared_ptr<httpforward::Forwarder> forwarder, CancelScopePtr ctx,
                                 httpforward::YamuxListener& listener) {
  auto serving = forwarder->Serve(ctx, listener);
  Error err = co_await std::move(serving);
  ctx->Cancel();
  co_return err;
}

}  // namespace

Awaitable<void> HandleWebProxySession(SessionServices services, std::shared_ptr<SessionTunnel> session) {
  const std::string& id = session->SessionID;
  if (!session->Target || !session->Target->TargetConfig) {
    services.log("error", fmt::format("Web proxy session {} missing target config", id));
    co_return;
  }
  const TargetConfig& target = *session->Target->TargetConfig;
  // The port is checked by the forwarder; one past int's range is as invalid as zero.
  const int port = target.TargetPort > 0 && target.TargetPort <= INT32_MAX ? static_cast<int>(target.TargetPort) : 0;
  auto created = httpforward::Forwarder::NewForwarder(httpforward::Config{.SessionID = id,
                                                                          .TargetHost = target.TargetHost,
                                                                          .TargetPort = port,
                                                                          .TargetScheme = target.TargetScheme,
                                                                          .ProxyHostname = target.ProxyHostname});
  if (!created.ok()) {
    services.log("warn", fmt::format("Failed to create HTTP forwarder for session {}: {}", id, created.error()));
    co_return;
  }
  services.log("info", fmt::format("Starting web proxy session {} (target: {}://{}:{}, proxy: {})", id,
                                   target.TargetScheme, target.TargetHost, target.TargetPort, target.ProxyHostname));
  // The session's streams are all the forwarder's: its shutdown ends the session's
  // acceptor (once active requests have had their grace), as the clean-up would next.
  httpforward::YamuxListener listener(session->Acceptor, httpforward::YamuxListener::Source::kOwned);
  const CancelScopePtr ctx = session->cancel->Child();
  auto serving = serveAndRelease(*created, ctx, listener);
  auto expiring = cancelAtExpiry(ctx, services.clock, session->ExpiresAt);
  auto both = std::move(serving) && std::move(expiring);
  const Error err = co_await std::move(both);
  listener.Close();
  if (err) {
    services.log("debug", fmt::format("Web proxy session {} ended: {}", id, err));
  } else {
    services.log("info", fmt::format("Web proxy session {} completed", id));
  }
}

}  // namespace corvane::tunnels
