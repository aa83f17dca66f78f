#pragma once
// Tests against the devstack jump proxy issuing from the development CA, which the
// program trusts when the build generated it. A build that compiles in a deployment's
// jump-proxy CA skips them: the devstack cannot be trusted there.

#include <gtest/gtest.h>

#include "devstack/jump_proxy_process.h"
#include "rootcerts/embedded.h"
#include "testing/process.h"

namespace corvane::mtls {

class DevstackCATest : public devstack::JumpProxyTest {
 protected:
  void SetUp() override {
    if (corvane::testing::ReadFile(CORVANE_DEVSTACK_CA_CERT) != rootcerts::JumpProxyCAPEM()) {
      GTEST_SKIP() << "the program trusts a deployment's jump-proxy CA, not the devstack's";
    }
    caCertFile = CORVANE_DEVSTACK_CA_CERT;
    caKeyFile = CORVANE_DEVSTACK_CA_KEY;
  }
};

}  // namespace corvane::mtls
