/*
 * Checks a forwarding configuration and builds the forwarder with its target origin, URL and
 * transport. Serve then runs an accept loop and a shutdown routine side by side until both end.
 * The two share the shutdown and force scopes and the task group, and the accept loop writes the
 * listener's error into a variable that Serve returns. Cancelling ctx, or a failed accept, cancels
 * shutdown. shutDown then drains the connections, forces them closed after the grace period, and
 * closes the listener, which ends the accept loop.
 */
#include "httpforward/forwarder.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <cstdlib>

#include "core/task_group.h"
#include "httpforward/headers.h"
#include "logger/logger.h"

namespace corvane::httpforward {

namespace {

using logger::LogInfof;
using logger::LogWarnf;

}  // namespace

bool AllowInsecureWebProxyTLS() {
  const char* raw = std::getenv(kInsecureTLSVariable);
  if (raw == nullptr) return false;
  // " Yes " counts as true after trimming and lower-casing; an unset variable means false.
  std::string value = boost::algorithm::to_lower_copy(boost::algorithm::trim_copy(std::string(raw)));
  return value == "1" || value == "true" || value == "yes";
}

Result<std::shared_ptr<Forwarder>> Forwarder::NewForwarder(Config config) {
  if (config.TargetHost.empty()) return Error::New("target host is required");
  if (config.TargetPort <= 0) return Error::New("target port must be positive");
  // An empty scheme becomes "http" before the scheme check, so it passes.
  if (config.TargetScheme.empty()) config.TargetScheme = "http";
  if (config.TargetScheme != "http" && config.TargetScheme != "https") {
    return Error::New("target scheme must be http or https");
  }
  TargetOrigin origin{.scheme = config.TargetScheme,
                      .host = config.TargetHost,
                      .port = config.TargetPort,
                      .authority = TargetAuthority(config.TargetHost, config.TargetPort)};
  std::shared_ptr<asio::ssl::context> tls;
  // Only https targets get a TLS context; for http, tls stays null.
  if (origin.scheme == "https") {
    const bool insecure = AllowInsecureWebProxyTLS();
    auto context = NewTargetTLSContext(insecure);
    if (!context.ok()) return Wrapf(context.error(), "target TLS configuration");
    tls = *context;
    if (insecure) {
      LogWarnf("[HTTPForward] Session {}: TLS verification disabled for HTTPS target via {}", config.SessionID,
               kInsecureTLSVariable);
    }
  }
  // Built with new because the constructor is private, which make_shared cannot reach.
  return std::shared_ptr<Forwarder>(new Forwarder(std::move(config), std::move(origin), std::move(tls)));
}

// targetURL_ reads origin_, which is declared and so initialised before it, after origin has been
// moved in.
Forwarder::Forwarder(Config config, TargetOrigin origin, std::shared_ptr<asio::ssl::context> tls)
    : sessionID_(std::move(config.SessionID)),
      origin_(std::move(origin)),
      targetURL_(origin_.scheme + "://" + origin_.authority),
      transport_(std::make_unique<Transport>(origin_, std::move(tls))) {}

Awaitable<Error> Forwarder::Serve(CancelScopePtr ctx, YamuxListener& listener) {
  using asio::experimental::awaitable_operators::operator&&;
  LogInfof("[HTTPForward] Session {}: serving HTTP proxy to {}", sessionID_, targetURL_);
  // shutdown: stop serving new connections, close idle ones; force: close the active ones too.
  const CancelScopePtr shutdown = CancelScope::New();
  const CancelScopePtr force = CancelScope::New();
  // ctx only starts the graceful shutdown; force is cancelled by shutDown alone.
  auto shutdownOnCancel = ctx->OnCancel([shutdown] { shutdown->Cancel(); });
  TaskGroup connections;
  Error served;
  auto accepting = acceptLoop(listener, connections, shutdown, force, served);
  auto stopping = shutDown(listener, connections, shutdown, force);
  auto both = std::move(accepting) && std::move(stopping);
  co_await std::move(both);
  co_return served;
}

Awaitable<void> Forwarder::acceptLoop(YamuxListener& listener, TaskGroup& connections, CancelScopePtr shutdown,
                                      CancelScopePtr force, Error& served) {
  // self keeps the Forwarder alive while spawned connections still use it.
  std::shared_ptr<Forwarder> self = shared_from_this();
  for (;;) {
    auto accepting = listener.Accept();
    Result<Stream> accepted = co_await std::move(accepting);
    if (!accepted.ok()) {
      // A failed accept after shutdown, such as the one caused by listener.Close, is expected and
      // is not reported.
      if (!shutdown->IsCancelled()) served = accepted.error();
      shutdown->Cancel();
      co_return;
    }
    // Streams that arrive after shutdown are closed at once and never served.
    if (shutdown->IsCancelled()) {
      accepted->Close();
      continue;
    }
    // A stream is served on its own executor (streams of the persistent tunnel live on
    // that tunnel's strand).
    const auto executor = accepted->get_executor();
    connections.Spawn(executor, self->ServeConnection(std::move(*accepted), shutdown, force));
  }
}

Awaitable<void> Forwarder::shutDown(YamuxListener& listener, TaskGroup& connections, CancelScopePtr shutdown,
                                    CancelScopePtr force) {
  auto waiting = shutdown->Wait();
  co_await std::move(waiting);
  // Idle target connections close first; the second CloseIdle catches those returned by
  // connections that finished during the drain.
  transport_->CloseIdle();
  auto draining = connections.WaitFor(kShutdownGrace);
  const bool drained = co_await std::move(draining);
  // Connections still active after 5 s are closed through force.
  if (!drained) force->Cancel();
  auto closing = connections.Close();
  co_await std::move(closing);
  transport_->CloseIdle();
  // Ends the accept loop's pending accept.
  listener.Close();
}

}  // namespace corvane::httpforward
