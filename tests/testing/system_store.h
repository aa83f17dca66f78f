#pragma once
// The operating system's trust store of a test process, as OpenSSL's default paths give
// it: SSL_CERT_FILE names a file holding the test PKI's CA (GetTestPki().caCert), and
// SSL_CERT_DIR an empty folder. The process trust pool is built once, on first use, so
// the store has to be in place before any test runs: register this environment at
// namespace scope of a test file,
//
//   [[maybe_unused]] const auto* const kStore = ::testing::AddGlobalTestEnvironment(new
//   corvane::testing::TestCAInSystemStore());

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "testing/proxy_daemons.h"
#include "testing/test_pki.h"

namespace corvane::testing {

class TestCAInSystemStore : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::string dir = MakeTempDir("system_store");
    const std::string file = dir + "/ca.pem";
    std::ofstream(file) << GetTestPki().caCert;
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
    ::setenv("SSL_CERT_DIR", dir.c_str(), 1);
  }
};

}  // namespace corvane::testing
