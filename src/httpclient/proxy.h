#pragma once
// The proxy text libcurl receives for a proxy URL.

#include <string>
#include <string_view>

namespace corvane::httpclient {

// proxy unchanged, except that a "socks5" scheme (any letter case) becomes "socks5h": the
// proxy resolves host names, so names that only the proxy's side can resolve still work
// and no lookup leaks past the proxy. "" stays "" (direct).
std::string CurlProxyURL(std::string_view proxy);

}  // namespace corvane::httpclient
