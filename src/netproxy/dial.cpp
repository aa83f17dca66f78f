/*
 * Chooses the proxy protocol from the scheme of the configured proxy URL: http and https both use
 * HTTP CONNECT, with TLS to the proxy for https, and socks5 and socks5h both take the SOCKS5 path.
 */
#include "netproxy/dial.h"

#include "core/format.h"
#include "netproxy/url.h"

namespace corvane::netproxy {

Awaitable<Result<Stream>> DialThroughProxy(const ProxyConfig* config, std::string targetAddress, SocketTuner tune) {
  if (config == nullptr || config->URL.empty()) co_return Error::New("proxy configuration is required");
  auto url = ParseURL(config->URL);
  if (!url) co_return Wrapf(url.error(), "invalid proxy URL");
  const std::string scheme(url->scheme());
  // Built once from the config and parsed URL and handed to whichever dial the scheme selects.
  ProxyEndpoint proxy = MakeProxyEndpoint(*config, *url);
  if (scheme == "http" || scheme == "https") {
    auto dial = DialThroughHTTPConnect(std::move(proxy), scheme == "https", std::move(targetAddress), std::move(tune));
    co_return co_await std::move(dial);
  }
  if (scheme == "socks5" || scheme == "socks5h") {
    auto dial = DialThroughSOCKS5(std::move(proxy), std::move(targetAddress), std::move(tune));
    co_return co_await std::move(dial);
  }
  co_return Errorf("unsupported proxy scheme {} (supported: http, https, socks5, socks5h)", Quote(scheme));
}

}  // namespace corvane::netproxy
