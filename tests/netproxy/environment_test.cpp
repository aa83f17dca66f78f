#include "netproxy/environment.h"

#include <gtest/gtest.h>

#include "testing/env_guard.h"

namespace corvane::netproxy {
namespace {

using corvane::testing::EnvGuard;

constexpr const char* kHttp = "http://http-proxy:3128";
constexpr const char* kHttps = "http://https-proxy:3129";

TEST(NetproxyEnvironment, PicksTheVariableByRequestScheme) {
  const EnvironmentSettings settings{.httpProxy = kHttp, .httpsProxy = kHttps};
  const struct {
    const char* request;
    const char* want;
  } cases[] = {
      {"https://jump.example.com/api", kHttps},
      {"HTTPS://jump.example.com:8443", kHttps},
      {"http://jump.example.com/", kHttp},
      {"ws://jump.example.com/", ""},
      {"ftp://files.example.com/", ""},
      {"not a url", ""},
      {"/relative/path", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EnvironmentProxyFor(settings, c.request), c.want) << c.request;
}

TEST(NetproxyEnvironment, HttpsRequestsDoNotFallBackToHttpProxy) {
  EXPECT_EQ(EnvironmentProxyFor({.httpProxy = kHttp}, "https://jump.example.com/"), "");
  EXPECT_EQ(EnvironmentProxyFor({.httpsProxy = kHttps}, "http://jump.example.com/"), "");
}

TEST(NetproxyEnvironment, ProxyValuesWithoutSchemeAreHttp) {
  const struct {
    const char* value;
    const char* want;
  } cases[] = {
      {"proxy:3128", "http://proxy:3128"},
      {"proxy", "http://proxy"},
      {"127.0.0.1:3128", "http://127.0.0.1:3128"},
      {"user:pw@proxy:3128", "http://user:pw@proxy:3128"},
      {"HTTP://proxy:1", "http://proxy:1"},
      {"https://proxy:1", "https://proxy:1"},
      {"socks5://proxy:1080", "socks5://proxy:1080"},
      {"socks5h://proxy:1080", "socks5h://proxy:1080"},
      {"http://pro xy", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EnvironmentProxyFor({.httpsProxy = c.value}, "https://jump.example.com/"), c.want) << c.value;
  }
}

TEST(NetproxyEnvironment, LoopbackIsNeverProxied) {
  const EnvironmentSettings settings{.httpProxy = kHttp, .httpsProxy = kHttps};
  for (const char* request : {"http://localhost/", "https://localhost:8443/", "http://127.0.0.1/",
                              "http://127.9.9.9:80/", "https://[::1]/", "http://[::ffff:127.0.0.1]/"}) {
    EXPECT_EQ(EnvironmentProxyFor(settings, request), "") << request;
  }
  EXPECT_EQ(EnvironmentProxyFor(settings, "http://localhost.example.com/"), kHttp);
  EXPECT_EQ(EnvironmentProxyFor(settings, "http://128.0.0.1/"), kHttp);
}

TEST(NetproxyEnvironment, NoProxyMatchesHostsDomainsNetworksAndPorts) {
  const struct {
    const char* noProxy;
    const char* request;
    bool direct;
  } cases[] = {
      {"*", "https://anything.example.com/", true},
      {"*", "https://10.1.2.3/", true},
      {"a.com, *, b.com", "https://c.org/", true},
      {"example.com", "https://example.com/", true},
      {"example.com", "https://jump.example.com/", true},
      {"example.com", "https://notexample.com/", false},
      {"EXAMPLE.com", "https://Jump.Example.COM/", true},
      {".example.com", "https://example.com/", false},
      {".example.com", "https://jump.example.com/", true},
      {"*.example.com", "https://example.com/", false},
      {"*.example.com", "https://a.b.example.com/", true},
      {"example.com:443", "https://example.com/", true},
      {"example.com:443", "http://example.com/", false},
      {"example.com:8080", "http://example.com:8080/", true},
      {"10.0.0.0/8", "https://10.200.3.4/", true},
      {"10.0.0.0/8", "https://11.0.0.1/", false},
      {"10.0.0.0/8", "https://ten.example.com/", false},
      {"2001:db8::/32", "https://[2001:db8::1]/", true},
      {"2001:db8::/32", "https://[2001:db9::1]/", false},
      {"192.0.2.7", "https://192.0.2.7:9443/", true},
      {"192.0.2.7", "https://192.0.2.8/", false},
      {"192.0.2.7:443", "https://192.0.2.7/", true},
      {"192.0.2.7:443", "http://192.0.2.7/", false},
      {"[2001:db8::1]:443", "https://[2001:db8::1]/", true},
      {"2001:db8::1", "https://[2001:db8::1]:8443/", true},
      {"::ffff:192.0.2.7", "https://192.0.2.7/", true},
      {" , ,example.com ,", "https://example.com/", true},
      {":443", "https://example.com/", false},
      {"", "https://example.com/", false},
  };
  for (const auto& c : cases) {
    const EnvironmentSettings settings{.httpProxy = kHttp, .httpsProxy = kHttps, .noProxy = c.noProxy};
    const std::string got = EnvironmentProxyFor(settings, c.request);
    EXPECT_EQ(got.empty(), c.direct) << "NO_PROXY=" << c.noProxy << " " << c.request << " -> " << got;
  }
}

TEST(NetproxyEnvironment, CgiProcessIgnoresHttpProxy) {
  const EnvironmentSettings settings{.httpProxy = kHttp, .httpsProxy = kHttps, .cgi = true};
  EXPECT_EQ(EnvironmentProxyFor(settings, "http://jump.example.com/"), "");
  EXPECT_EQ(EnvironmentProxyFor(settings, "https://jump.example.com/"), kHttps);
}

TEST(NetproxyEnvironment, ReadsLowerCaseWhereUpperCaseIsEmptyAndTheCgiMarker) {
  EnvGuard env({{"HTTP_PROXY", ""},
                {"http_proxy", "lower-http"},
                {"NO_PROXY", ""},
                {"no_proxy", "lower-no"},
                {"REQUEST_METHOD", ""}});
  const auto settings = ReadEnvironmentSettings();
  EXPECT_EQ(settings.httpProxy, "lower-http");
  EXPECT_EQ(settings.noProxy, "lower-no");
  EXPECT_FALSE(settings.cgi);
  env.Set("REQUEST_METHOD", "GET");
  EXPECT_TRUE(ReadEnvironmentSettings().cgi);
}

TEST(NetproxyEnvironment, UpperCaseWinsOverLowerCase) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows names one variable by both spellings";
#endif
  EnvGuard env({{"HTTPS_PROXY", "upper-https"}, {"https_proxy", "lower-https"}});
  EXPECT_EQ(ReadEnvironmentSettings().httpsProxy, "upper-https");
}

}  // namespace
}  // namespace corvane::netproxy
