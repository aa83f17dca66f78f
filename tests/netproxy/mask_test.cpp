#include "netproxy/mask.h"

#include <gtest/gtest.h>

namespace corvane::netproxy {
namespace {

TEST(NetproxyMaskProxyCredentials, MasksUserInformationOnly) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"http://user:secret@proxy:3128", "http://***:***@proxy:3128"},
      {"http://user@proxy:3128", "http://***:***@proxy:3128"},
      {"http://:secret@proxy:3128", "http://***:***@proxy:3128"},
      {"HTTPS://user:secret@[::1]:443/path?q=1", "https://***:***@[::1]:443/path?q=1"},
      {"socks5://user:p@ss@proxy", "socks5://***:***@proxy"},
      {"http://proxy:3128", "http://proxy:3128"},
      {"proxy:3128", "proxy:3128"},
      {"", ""},
      {"127.0.0.1:3128", "127.0.0.1:3128"},
      // Unparsable text keeps its shape, but never what may be a password.
      {"http://user:se cret@proxy:3128", "http://***:***@proxy:3128"},
      {"user:se cret@proxy", "***:***@proxy"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskProxyCredentials(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace corvane::netproxy
