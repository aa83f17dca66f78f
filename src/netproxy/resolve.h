#pragma once
// How an HTTP client picks the proxy of each request from a configured proxy URL.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace corvane::netproxy {

// Either one fixed proxy for every request, or the proxy that the environment names
// for each request (HTTP_PROXY, HTTPS_PROXY, NO_PROXY: see environment.h), read at
// the moment of the request.
class ProxySelection {
 public:
  static ProxySelection Environment() { return ProxySelection(std::nullopt); }
  // proxyURL: scheme, optional user information, host and port, as the client uses it.
  static ProxySelection Fixed(std::string proxyURL) { return ProxySelection(std::move(proxyURL)); }

  bool IsFixed() const { return fixed_.has_value(); }
  // The fixed proxy's URL (user information included: a secret, not for logs); empty for
  // the environment selection.
  const std::string& FixedURL() const;

  // The proxy URL for one request ("https://host/path"); empty means a direct connection.
  std::string ProxyFor(std::string_view requestURL) const;

  friend bool operator==(const ProxySelection&, const ProxySelection&) = default;

 private:
  explicit ProxySelection(std::optional<std::string> fixed) : fixed_(std::move(fixed)) {}
  std::optional<std::string> fixed_;
};

// The selection for a configured proxy URL and an error; on every error the selection is
// the environment's, so a client can always be built.
struct Resolution {
  ProxySelection selection = ProxySelection::Environment();
  Error error;
};

// Surrounding white space is ignored and an empty text selects the environment. Other
// texts must be URLs with the scheme "http", "https", "socks5" or "socks5h" (any letter
// case) and a host.
Resolution Resolve(std::string_view proxyURL);

}  // namespace corvane::netproxy
