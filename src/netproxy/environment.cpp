/*
 * Decides which proxy, if any, a request URL should use from the proxy environment variables.
 * ReadEnvironmentSettings takes a snapshot of HTTP_PROXY, HTTPS_PROXY, NO_PROXY and whether
 * REQUEST_METHOD is set. EnvironmentProxyFor picks a variable by the request's scheme and turns
 * its value into a proxy URL. It then drops that URL when the host is localhost, a loopback
 * address, or matched by a NO_PROXY rule. NO_PROXY is parsed into rules again on every call.
 */
#include "netproxy/environment.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <vector>

#include "core/asio.h"
#include "core/format.h"
#include "core/ip_address.h"
#include "netproxy/url.h"

namespace corvane::netproxy {

namespace {

using asio::ip::address;

// The uppercase name wins, and an empty value counts as unset, so an empty HTTP_PROXY falls
// through to http_proxy.
std::string getEnvAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

// The address's bytes, an IPv4 address in the first four.
std::array<unsigned char, 16> bytesOf(const address& ip) {
  std::array<unsigned char, 16> out{};
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.begin());
  } else {
    out = ip.to_v6().to_bytes();
  }
  return out;
}

struct Network {
  address base;
  unsigned prefix = 0;

  bool Contains(const address& ip) const {
    if (ip.is_v4() != base.is_v4()) return false;
    const auto a = bytesOf(ip);
    const auto b = bytesOf(base);
    for (unsigned bit = 0; bit < prefix; ++bit) {
      const unsigned mask = 0x80U >> (bit % 8);
      if ((a[bit / 8] & mask) != (b[bit / 8] & mask)) return false;
    }
    return true;
  }
};

std::optional<Network> parseCIDR(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto base = ParseIP(text.substr(0, slash));
  const std::string_view bits = text.substr(slash + 1);
  // The prefix must be one to three digits with no leading zero, so /08 and /0032 are rejected.
  if (!base || bits.empty() || bits.size() > 3 ||
      !std::all_of(bits.begin(), bits.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
    return std::nullopt;
  if (bits.size() > 1 && bits[0] == '0') return std::nullopt;
  const unsigned prefix = static_cast<unsigned>(std::stoul(std::string(bits)));
  // An IPv4-mapped base counts its prefix over the IPv6 form.
  const bool mapped = base->is_v4() && text.substr(0, slash).find(':') != std::string_view::npos;
  // A mapped base written with /104, for example, is stored with prefix 104 - 96 = 8 over its IPv4
  // form.
  if (mapped) {
    if (prefix < 96 || prefix > 128) return std::nullopt;
    return Network{*base, prefix - 96};
  }
  if (prefix > (base->is_v4() ? 32U : 128U)) return std::nullopt;
  return Network{*base, prefix};
}

// One NO_PROXY entry.
struct Rule {
  enum class Kind { kAll, kNetwork, kIP, kDomain } kind = Kind::kAll;
  Network network;
  address ip;
  std::string domain;  // with its leading "."
  bool matchesDomainItself = false;
  std::string port;  // empty: any port
};

std::vector<Rule> parseNoProxy(std::string_view list) {
  std::vector<Rule> rules;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string entry = LowerASCII(TrimSpace(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return {Rule{}};
    if (auto network = parseCIDR(entry)) {
      rules.push_back(Rule{.kind = Rule::Kind::kNetwork, .network = *network});
      continue;
    }
    std::string host;
    std::string port;
    if (SplitHostPort(entry, host, port)) {
      // An entry such as ":80" has no host and is dropped.
      if (host.empty()) continue;
    } else {
      host = entry;
      port.clear();
    }
    if (auto ip = ParseIP(host)) {
      rules.push_back(Rule{.kind = Rule::Kind::kIP, .ip = *ip, .port = port});
      continue;
    }
    if (host.empty()) continue;
    // *.example.com becomes .example.com, which matches only subdomains; a bare example.com also
    // matches itself.
    if (host.starts_with("*.")) host.erase(0, 1);
    Rule rule{.kind = Rule::Kind::kDomain, .port = port};
    if (host[0] != '.') {
      rule.matchesDomainItself = true;
      host.insert(0, ".");
    }
    rule.domain = host;
    rules.push_back(std::move(rule));
  }
  return rules;
}

bool matches(const Rule& rule, std::string_view host, std::string_view port, const std::optional<address>& ip) {
  const auto portMatches = [&] { return rule.port.empty() || rule.port == port; };
  switch (rule.kind) {
    case Rule::Kind::kAll:
      return true;
    // Network rules ignore the port.
    case Rule::Kind::kNetwork:
      return ip && rule.network.Contains(*ip);
    case Rule::Kind::kIP:
      return ip && *ip == rule.ip && portMatches();
    // Suffix match on the dot-prefixed domain, so .example.com matches a.example.com but not
    // badexample.com.
    case Rule::Kind::kDomain:
      return (host.ends_with(rule.domain) || (rule.matchesDomainItself && host == rule.domain.substr(1))) &&
             portMatches();
  }
  return false;
}

bool useProxy(std::string_view host, std::string_view port, std::string_view noProxy) {
  // localhost and loopback addresses never use a proxy, whatever NO_PROXY says.
  if (host == "localhost") return false;
  const auto ip = ParseIP(host);
  if (ip && ip->is_loopback()) return false;
  const std::string name = LowerASCII(TrimSpace(host));
  const auto rules = parseNoProxy(noProxy);
  // The proxy is used only when no rule matches.
  return std::none_of(rules.begin(), rules.end(), [&](const Rule& rule) {
    // Address rules only apply to addresses; name rules apply to any host text.
    if (rule.kind == Rule::Kind::kNetwork || rule.kind == Rule::Kind::kIP) {
      return ip.has_value() && matches(rule, name, port, ip);
    }
    return matches(rule, name, port, ip);
  });
}

// The proxy URL of a variable's value, or empty when it does not make one.
std::string proxyFromValue(const std::string& value) {
  if (value.empty()) return {};
  auto parsed = ParseURL(value);
  const bool known = parsed && (parsed->scheme() == "http" || parsed->scheme() == "https" ||
                                parsed->scheme() == "socks5" || parsed->scheme() == "socks5h");
  if (!known) {
    // A bare "host:port" (or a value that is no URL at all) means an HTTP proxy.
    if (auto withScheme = ParseURL("http://" + value)) return std::string(withScheme->buffer());
  }
  return parsed ? std::string(parsed->buffer()) : std::string();
}

std::string defaultPort(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  if (scheme == "socks5") return "1080";
  return {};
}

}  // namespace

EnvironmentSettings ReadEnvironmentSettings() {
  return EnvironmentSettings{
      .httpProxy = getEnvAny("HTTP_PROXY", "http_proxy"),
      .httpsProxy = getEnvAny("HTTPS_PROXY", "https_proxy"),
      .noProxy = getEnvAny("NO_PROXY", "no_proxy"),
      .cgi = std::getenv("REQUEST_METHOD") != nullptr && *std::getenv("REQUEST_METHOD") != '\0',
  };
}

std::string EnvironmentProxyFor(const EnvironmentSettings& settings, std::string_view requestURL) {
  auto request = ParseURL(requestURL);
  if (!request) return {};
  std::string proxy;
  if (request->scheme() == "https") {
    proxy = proxyFromValue(settings.httpsProxy);
  } else if (request->scheme() == "http" && !settings.cgi) {
    proxy = proxyFromValue(settings.httpProxy);
  }
  if (proxy.empty()) return {};
  const std::string port =
      request->has_port() && !request->port().empty() ? std::string(request->port()) : defaultPort(request->scheme());
  if (!useProxy(request->host_address(), port, settings.noProxy)) return {};
  return proxy;
}

}  // namespace corvane::netproxy
