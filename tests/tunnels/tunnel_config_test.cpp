/*
 * Tests that DecodeTunnelConfig overlays JSON onto an existing TunnelConfig. A key present with a
 * string replaces its field, even when the string is empty, while an absent or null key leaves the
 * field alone. Malformed text, a non-object, or a key of the wrong type returns an error, yet
 * well-typed keys are still applied.
 */
#include "tunnels/tunnel_config.h"

#include <gtest/gtest.h>

namespace corvane::tunnels {
namespace {

TEST(TunnelConfig, KeysPresentReplaceAndAbsentKeysKeep) {
  const struct {
    const char* json;
    const char* wantURL;
    const char* wantUser;
    bool wantError;
  } cases[] = {
      {"{}", "http://env-proxy:3128", "", false},
      {R"({"proxy_url":""})", "", "", false},  // present and empty clears the proxy
      {R"({"proxy_url":"socks5://p:1080","proxy_username":"u"})", "socks5://p:1080", "u", false},
      {R"({"proxy_url":null})", "http://env-proxy:3128", "", false},
      {R"({"proxy_url":5,"proxy_username":"u"})", "http://env-proxy:3128", "u", true},  // decoded keys still apply
      {R"({"proxy_url":"x")", "http://env-proxy:3128", "", true},
      {"[]", "http://env-proxy:3128", "", true},
  };
  for (const auto& c : cases) {
    TunnelConfig config;
    config.ProxyURL = "http://env-proxy:3128";
    // Every case starts from a proxy URL that is already set, so keeping it and clearing it can be
    // told apart.
    const Error err = DecodeTunnelConfig(c.json, config);
    EXPECT_EQ(static_cast<bool>(err), c.wantError) << c.json << " " << err.Text();
    EXPECT_EQ(config.ProxyURL, c.wantURL) << c.json;
    EXPECT_EQ(config.ProxyUsername, c.wantUser) << c.json;
  }
}

}  // namespace
}  // namespace corvane::tunnels
