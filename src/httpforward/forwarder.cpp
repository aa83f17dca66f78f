#include "httpforward/forwarder.h"

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/trim.hpp>

#include <cstdlib>

#include "core/task_group.h"
#include "core/time_limit.h"
#include "httpforward/headers.h"
#include "logger/logger.h"

namespace corvane::httpforward {

namespace {

using logger::LogInfof;
using logger::LogWarnf;

const Error& errServerClosed() {
  static const Error err = Error::New("http: Server closed");
  return err;
}

}  // namespace

bool AllowInsecureWebProxyTLS() {
  const char* raw = std::getenv(kInsecureTLSVariable);
  if (raw == nullptr) return false;
  std::string value = boost::algorithm::to_lower_copy(boost::algorithm::trim_copy(std::string(raw)));
  return value == "1" || value == "true" || value == "yes";
}

Result<std::shared_ptr<Forwarder>> Forwarder::NewForwarder(Config config) {
  if (config.TargetHost.empty()) return Error::New("target host is required");
  if (config.TargetPort <= 0) return Error::New("target port must be positive");
  if (config.TargetScheme.empty()) config.TargetScheme = "http";
  if (config.TargetScheme != "http" && config.TargetScheme != "https") {
    return Error::New("target scheme must be http or https");
  }
  TargetOrigin origin{.scheme = config.TargetScheme,
                      .host = config.TargetHost,
                      .port = config.TargetPort,
                      .authority = TargetAuthority(config.TargetHost, config.TargetPort)};
  std::shared_ptr<asio::ssl::context> tls;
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
  return std::shared_ptr<Forwarder>(new Forwarder(std::move(config), std::move(origin), std::move(tls)));
}

Forwarder::Forwarder(Config config, TargetOrigin origin, std::shared_ptr<asio::ssl::context> tls)
    : sessionID_(std::move(config.SessionID)),
      proxyHost_(std::move(config.ProxyHostname)),
      origin_(std::move(origin)),
      targetURL_(origin_.scheme + "://" + origin_.authority),
      transport_(std::make_unique<Transport>(origin_, std::move(tls))) {}

Awaitable<Error> Forwarder::Serve(CancelScopePtr ctx, YamuxListener& listener) {
  LogInfof("[HTTPForward] Session {}: serving HTTP proxy to {}", sessionID_, targetURL_);
  std::shared_ptr<Forwarder> self = shared_from_this();
  // shutdown: stop accepting, close idle connections; force: close the active ones too.
  const CancelScopePtr shutdown = CancelScope::New();
  const CancelScopePtr force = CancelScope::New();
  auto shutdownOnCancel = ctx->OnCancel([shutdown] { shutdown->Cancel(); });
  TaskGroup connections;
  Error served;
  while (!shutdown->IsCancelled()) {
    auto accepting = listener.Accept();
    auto raced = UnlessCancelled<Stream>(shutdown, std::move(accepting), errServerClosed());
    Result<Stream> accepted = co_await std::move(raced);
    if (!accepted.ok()) {
      if (!shutdown->IsCancelled()) served = accepted.error();
      break;
    }
    if (shutdown->IsCancelled()) {
      accepted->Close();
      break;
    }
    // A stream is served on its own executor (streams of the persistent tunnel live on
    // that tunnel's strand).
    const auto executor = accepted->get_executor();
    connections.Spawn(executor, self->ServeConnection(std::move(*accepted), shutdown, force));
  }
  listener.Close();
  shutdown->Cancel();
  transport_->CloseIdle();
  auto draining = connections.WaitFor(kShutdownGrace);
  const bool drained = co_await std::move(draining);
  if (!drained) force->Cancel();
  auto closing = connections.Close();
  co_await std::move(closing);
  transport_->CloseIdle();
  co_return served;
}

}  // namespace corvane::httpforward
