/*
 * Rewrites a "socks5" proxy URL as "socks5h", keeping the rest; shorter text, "" included, and
 * other schemes come back unchanged.
 */
#include "httpclient/proxy.h"

#include <cctype>

namespace corvane::httpclient {

std::string CurlProxyURL(std::string_view proxy) {
  constexpr std::string_view kSocks5 = "socks5://";
  if (proxy.size() < kSocks5.size()) return std::string(proxy);
  for (size_t i = 0; i < kSocks5.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(proxy[i])) != kSocks5[i]) return std::string(proxy);
  }
  return "socks5h://" + std::string(proxy.substr(kSocks5.size()));
}

}  // namespace corvane::httpclient
