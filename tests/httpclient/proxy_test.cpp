/*
 * Checks CurlProxyURL: a socks5 scheme in any letter case becomes socks5h, so the proxy resolves
 * host names. Other schemes, an empty string and a bare word without "://" pass through unchanged.
 */
#include "httpclient/proxy.h"

#include <gtest/gtest.h>

namespace corvane::httpclient {
namespace {

TEST(CurlProxyURL, Socks5ProxiesResolveNames) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"http://proxy:3128", "http://proxy:3128"},
      {"https://user:pw@proxy:443", "https://user:pw@proxy:443"},
      {"socks5://proxy:1080", "socks5h://proxy:1080"},
      {"SOCKS5://u:p@proxy", "socks5h://u:p@proxy"},
      {"socks5h://proxy:1080", "socks5h://proxy:1080"},
      {"socks4://proxy:1080", "socks4://proxy:1080"},
      {"socks5", "socks5"},
  };
  for (const auto& c : cases) EXPECT_EQ(CurlProxyURL(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace corvane::httpclient
