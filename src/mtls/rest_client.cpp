/*
 * Builds the jump-proxy HTTP client with the CA pool plus system CAs, the caller's minimum TLS
 * version and a 30s request limit. configuredProxyURL turns the proxy setting into a URL string,
 * or an empty one when there is no usable URL, and logs it with the credentials masked.
 * netproxy::Resolve turns that string into the selection the client asks for each request's proxy.
 * A resolve error is only logged, and its selection is still used.
 */
#include "mtls/rest_client.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "httpclient/client.h"
#include "logger/logger.h"
#include "netproxy/mask.h"
#include "netproxy/resolve.h"
#include "rootcerts/rootcerts.h"

namespace corvane::mtls {

namespace {

using namespace std::chrono_literals;
using logger::LogDebugf;
using logger::LogWarnf;

constexpr auto kRequestLimit = 30s;

std::string_view prefixOf(RESTClientOwner owner) {
  // Any owner other than SessionTunnel gets the persistent-tunnel prefix.
  return owner == RESTClientOwner::SessionTunnel ? "[mTLS]" : "[PersistentAgentTunnel]";
}

// The proxy URL the client uses: the configured one with the configured credentials,
// or empty when there is none or it cannot be parsed.
std::string configuredProxyURL(const netproxy::ProxyConfig* proxy, RESTClientOwner owner) {
  if (proxy == nullptr || proxy->URL.empty()) return {};
  auto parsed = boost::urls::parse_uri_reference(proxy->URL);
  if (!parsed) {
    LogWarnf("{} Invalid proxy URL format, falling back to system proxy: {}", prefixOf(owner),
             parsed.error().message());
    return {};
  }
  boost::urls::url url(*parsed);
  // Configured credentials replace the URL's own only when both username and password are set; if
  // either one is empty, any userinfo already in the URL stays as it is.
  const bool credentialsGiven = !proxy->Username.empty() && !proxy->Password.empty();
  const bool credentialsInURL = url.has_userinfo();
  if (credentialsGiven) {
    url.set_user(proxy->Username);
    url.set_password(proxy->Password);
  }
  // The persistent tunnel logs the whole masked URL. The session tunnel logs only the scheme, host
  // and port behind "***:***" when credentials are present.
  if (owner == RESTClientOwner::PersistentTunnel) {
    LogDebugf("[PersistentAgentTunnel] Configured proxy: {}", netproxy::MaskProxyCredentials(url.buffer()));
  } else if (credentialsGiven) {
    LogDebugf("[mTLS] Configured authenticated proxy: {}://***:***@{}", url.scheme(), url.encoded_host_and_port());
  } else if (credentialsInURL) {
    LogDebugf("[mTLS] Configured authenticated proxy (credentials from URL): {}://***:***@{}", url.scheme(),
              url.encoded_host_and_port());
  } else {
    LogDebugf("[mTLS] Configured proxy: {}", netproxy::MaskProxyCredentials(url.buffer()));
  }
  return std::string(url.buffer());
}

}  // namespace

Result<std::shared_ptr<httpclient::Client>> NewJumpProxyRESTClient(const netproxy::ProxyConfig* proxy,
                                                                   RESTClientOwner owner, int minTLSVersion) {
  auto pool = rootcerts::GetCACertPoolWithSystemCAs();
  if (!pool.ok()) return Wrapf(pool.error(), "failed to load CA certificates");

  httpclient::ClientOptions options;
  options.Trust = *pool;
  options.MinTLSVersion = minTLSVersion;
  options.Timeout = kRequestLimit;

  auto resolution = netproxy::Resolve(configuredProxyURL(proxy, owner));
  if (resolution.error) {
    LogWarnf("{} Invalid configured proxy URL, falling back to system proxy: {}", prefixOf(owner), resolution.error);
  }
  // The lambda owns the selection, so it lives as long as the client's options.
  options.ProxyFor = [selection = std::move(resolution.selection)](std::string_view url) {
    return selection.ProxyFor(url);
  };
  return std::make_shared<httpclient::Client>(std::move(options));
}

}  // namespace corvane::mtls
