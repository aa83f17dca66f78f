#pragma once
// Where a configured proxy is and what it is told about who calls.

#include <boost/url/url_view.hpp>

#include <optional>
#include <string>

#include "netproxy/proxy_config.h"

namespace corvane::netproxy {

struct ProxyCredentials {
  std::string username;
  std::string password;  // may be empty
};

struct ProxyEndpoint {
  std::string host;     // as in the URL, IPv6 without brackets: the TLS server name
  std::string address;  // host ":" port, IPv6 in brackets: what is dialled and logged
  std::optional<ProxyCredentials> credentials;
};

// url: the parsed config.URL, its scheme in lower case. Without a port in the URL the
// port is 443 for "https", 8080 for "http" and 1080 for the SOCKS schemes. Credentials:
// the config's Username and Password when Username is set, otherwise the URL's user
// information when it names a user, otherwise none.
ProxyEndpoint MakeProxyEndpoint(const ProxyConfig& config, boost::urls::url_view url);

}  // namespace corvane::netproxy
