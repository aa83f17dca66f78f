#include "netproxy/proxy_endpoint.h"

#include "core/format.h"

namespace corvane::netproxy {

namespace {

std::string_view defaultProxyPort(std::string_view scheme) {
  if (scheme == "https") return "443";
  if (scheme == "http") return "8080";
  return "1080";
}

}  // namespace

ProxyEndpoint MakeProxyEndpoint(const ProxyConfig& config, boost::urls::url_view url) {
  ProxyEndpoint out;
  out.host = url.host_address();
  const std::string_view port = url.port().empty() ? defaultProxyPort(url.scheme()) : std::string_view(url.port());
  out.address = JoinHostPort(out.host, port);
  if (!config.Username.empty()) {
    out.credentials = ProxyCredentials{config.Username, config.Password};
  } else if (url.has_userinfo() && !url.encoded_user().empty()) {
    out.credentials = ProxyCredentials{url.user(), url.password()};
  }
  return out;
}

}  // namespace corvane::netproxy
