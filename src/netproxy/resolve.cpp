#include "netproxy/resolve.h"

#include <cctype>

#include "core/format.h"
#include "netproxy/environment.h"
#include "netproxy/url.h"

namespace corvane::netproxy {

namespace {

Resolution environmentWith(Error error) { return Resolution{ProxySelection::Environment(), std::move(error)}; }

}  // namespace

const std::string& ProxySelection::FixedURL() const {
  static const std::string kNone;
  return fixed_ ? *fixed_ : kNone;
}

std::string ProxySelection::ProxyFor(std::string_view requestURL) const {
  if (fixed_) return *fixed_;
  return EnvironmentProxyFor(ReadEnvironmentSettings(), requestURL);
}

Resolution Resolve(std::string_view proxyURL) {
  const std::string_view text = TrimSpace(proxyURL);
  if (text.empty()) return {};
  auto url = ParseURL(text);
  if (!url) return environmentWith(url.error());
  if (!url->has_scheme()) return environmentWith(Error::New("proxy URL missing scheme"));
  const std::string_view scheme = url->scheme();
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") {
    const std::string asWritten(text.substr(0, scheme.size()));
    return environmentWith(Errorf("unsupported proxy scheme {}", Quote(asWritten)));
  }
  if (url->encoded_host().empty()) return environmentWith(Error::New("proxy URL missing host"));
  return Resolution{ProxySelection::Fixed(std::string(url->buffer())), {}};
}

}  // namespace corvane::netproxy
