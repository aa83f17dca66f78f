#include "netproxy/proxy_endpoint.h"

#include <gtest/gtest.h>

#include "netproxy/url.h"

namespace corvane::netproxy {
namespace {

TEST(NetproxyProxyEndpoint, AddressHasDefaultPortAndIPv6Brackets) {
  const struct {
    const char* url;
    const char* host;
    const char* address;
  } cases[] = {
      {"socks5://proxy", "proxy", "proxy:1080"},
      {"socks5h://proxy", "proxy", "proxy:1080"},
      {"http://proxy", "proxy", "proxy:8080"},
      {"https://proxy", "proxy", "proxy:443"},
      {"HTTPS://proxy", "proxy", "proxy:443"},
      {"http://proxy:", "proxy", "proxy:8080"},
      {"http://proxy:3128", "proxy", "proxy:3128"},
      {"http://[::1]", "::1", "[::1]:8080"},
      {"socks5://[2001:db8::2]:9050", "2001:db8::2", "[2001:db8::2]:9050"},
      {"http://127.0.0.1", "127.0.0.1", "127.0.0.1:8080"},
  };
  for (const auto& c : cases) {
    auto url = ParseURL(c.url);
    ASSERT_TRUE(url) << c.url;
    const ProxyEndpoint endpoint = MakeProxyEndpoint(ProxyConfig{c.url, "", ""}, *url);
    EXPECT_EQ(endpoint.host, c.host) << c.url;
    EXPECT_EQ(endpoint.address, c.address) << c.url;
  }
}

TEST(NetproxyProxyEndpoint, CredentialsFromConfigThenFromURL) {
  const struct {
    ProxyConfig config;
    std::optional<ProxyCredentials> want;
  } cases[] = {
      {{"http://proxy", "", ""}, std::nullopt},
      {{"http://proxy", "", "orphan"}, std::nullopt},
      {{"http://proxy", "user", ""}, ProxyCredentials{"user", ""}},
      {{"http://proxy", "user", "pw"}, ProxyCredentials{"user", "pw"}},
      {{"http://urluser:urlpw@proxy", "user", "pw"}, ProxyCredentials{"user", "pw"}},
      {{"http://urluser:urlpw@proxy", "user", ""}, ProxyCredentials{"user", ""}},
      {{"http://urluser:urlpw@proxy", "", "pw"}, ProxyCredentials{"urluser", "urlpw"}},
      {{"http://url%20user:p%40w@proxy", "", ""}, ProxyCredentials{"url user", "p@w"}},
      {{"http://urluser@proxy", "", ""}, ProxyCredentials{"urluser", ""}},
      {{"http://:urlpw@proxy", "", ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = ParseURL(c.config.URL);
    ASSERT_TRUE(url) << c.config.URL;
    const ProxyEndpoint endpoint = MakeProxyEndpoint(c.config, *url);
    ASSERT_EQ(endpoint.credentials.has_value(), c.want.has_value()) << c.config.URL << " " << c.config.Username;
    if (c.want) {
      EXPECT_EQ(endpoint.credentials->username, c.want->username) << c.config.URL;
      EXPECT_EQ(endpoint.credentials->password, c.want->password) << c.config.URL;
    }
  }
}

}  // namespace
}  // namespace corvane::netproxy
