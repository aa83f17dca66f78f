#pragma once
// The proxy the conventional environment variables name for one request: HTTPS_PROXY
// for https URLs, HTTP_PROXY for http URLs, NO_PROXY for the exceptions (each also in
// lower case; the upper-case variable wins when both are set and not empty). The rules
// are those of the common HTTP clients:
//
// - A proxy value without a scheme is taken as "http://" plus the value.
// - NO_PROXY is a comma-separated list of: "*" (no proxy at all); an IP address, with an
//   optional ":port"; an address/prefix-length network; a domain name, with an optional
//   ":port", that matches itself and every subdomain ("example.com"), or only subdomains
//   when it starts with "." or "*." (".example.com").
// - Requests to "localhost" and to loopback addresses never use a proxy.
// - In a CGI process (REQUEST_METHOD set) HTTP_PROXY is request input, not
//   configuration: it is not used.

#include <string>
#include <string_view>

namespace corvane::netproxy {

struct EnvironmentSettings {
  std::string httpProxy;
  std::string httpsProxy;
  std::string noProxy;
  bool cgi = false;
};

// Reads the variables now.
EnvironmentSettings ReadEnvironmentSettings();

// The proxy URL for a request URL under settings; empty for a direct connection (and
// for a request URL that does not parse or has a scheme other than http and https).
std::string EnvironmentProxyFor(const EnvironmentSettings& settings, std::string_view requestURL);

}  // namespace corvane::netproxy
