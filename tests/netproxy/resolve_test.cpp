#include "netproxy/resolve.h"

#include <gtest/gtest.h>

#include "testing/env_guard.h"

namespace corvane::netproxy {
namespace {

using corvane::testing::EnvGuard;

TEST(NetproxyResolve, SelectsFixedProxyOrEnvironmentWithError) {
  const struct {
    const char* in;
    const char* fixed;  // nullptr: the environment selection
    const char* error;
  } cases[] = {
      {"  HTTP://Proxy.example.com:3128  ", "http://Proxy.example.com:3128", ""},
      {"http://user:p%40ss@proxy:8080", "http://user:p%40ss@proxy:8080", ""},
      {"https://proxy", "https://proxy", ""},
      {"socks5://127.0.0.1:1080", "socks5://127.0.0.1:1080", ""},
      {"SOCKS5H://[::1]:1080", "socks5h://[::1]:1080", ""},
      {"", nullptr, ""},
      {" \t\n", nullptr, ""},
      {"ftp://proxy:21", nullptr, "unsupported proxy scheme \"ftp\""},
      {"Gopher://proxy", nullptr, "unsupported proxy scheme \"Gopher\""},
      {"proxy:3128", nullptr, "unsupported proxy scheme \"proxy\""},
      {"localhost:3128", nullptr, "unsupported proxy scheme \"localhost\""},
      {"http://", nullptr, "proxy URL missing host"},
      {"socks5:///path", nullptr, "proxy URL missing host"},
      {"http:proxy:3128", nullptr, "proxy URL missing host"},
      {"proxy.example.com", nullptr, "proxy URL missing scheme"},
      {"//proxy:3128", nullptr, "proxy URL missing scheme"},
      {"127.0.0.1:3128", nullptr, "first path segment in URL cannot contain colon"},
      {":3128", nullptr, "missing protocol scheme"},
      {"http://proxy:abc", nullptr, "invalid port after host"},
      {"http://pro xy:3128", nullptr, "malformed URL"},
      {"http://proxy\n:3128", nullptr, "invalid control character in URL"},
  };
  for (const auto& c : cases) {
    const Resolution r = Resolve(c.in);
    EXPECT_EQ(r.error.Text(), c.error) << c.in;
    if (c.fixed != nullptr) {
      EXPECT_TRUE(r.selection.IsFixed()) << c.in;
      EXPECT_EQ(r.selection.FixedURL(), c.fixed) << c.in;
    } else {
      EXPECT_FALSE(r.selection.IsFixed()) << c.in;
      EXPECT_EQ(r.selection, ProxySelection::Environment()) << c.in;
    }
  }
}

TEST(NetproxyResolve, ParseErrorsNeverRepeatTheText) {
  const Resolution r = Resolve("http://user:s3cret@pro xy:3128");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error.Text().find("s3cret"), std::string::npos) << r.error.Text();
}

TEST(NetproxyResolve, AtSignsInThePasswordBelongToIt) {
  const Resolution r = Resolve("http://user:p@ss@proxy:8080");
  ASSERT_FALSE(r.error) << r.error.Text();
  EXPECT_EQ(r.selection.FixedURL(), "http://user:p%40ss@proxy:8080");
}

TEST(NetproxyProxySelection, FixedProxyServesEveryRequest) {
  EnvGuard env({{"HTTPS_PROXY", "http://env-proxy:1"}, {"NO_PROXY", "*"}});
  const auto fixed = ProxySelection::Fixed("http://u:p@proxy:3128");
  for (const char* request : {"https://jump.example.com/api", "http://localhost/", "not a url"}) {
    EXPECT_EQ(fixed.ProxyFor(request), "http://u:p@proxy:3128") << request;
  }
}

TEST(NetproxyProxySelection, EnvironmentIsReadAtEachRequest) {
  EnvGuard env({{"HTTPS_PROXY", ""}, {"https_proxy", ""}, {"NO_PROXY", ""}, {"no_proxy", ""}});
  const auto selection = ProxySelection::Environment();
  EXPECT_EQ(selection.ProxyFor("https://jump.example.com/"), "");
  env.Set("https_proxy", "proxy-lower:3128");
  EXPECT_EQ(selection.ProxyFor("https://jump.example.com/"), "http://proxy-lower:3128");
  env.Set("HTTPS_PROXY", "https://proxy-upper:3129");
  EXPECT_EQ(selection.ProxyFor("https://jump.example.com/"), "https://proxy-upper:3129");
  env.Set("no_proxy", ".example.com");
  EXPECT_EQ(selection.ProxyFor("https://jump.example.com/"), "");
  env.Set("NO_PROXY", "other.org");
  EXPECT_EQ(selection.ProxyFor("https://jump.example.com/"), "https://proxy-upper:3129");
}

}  // namespace
}  // namespace corvane::netproxy
