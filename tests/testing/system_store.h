#pragma once
// The operating system's trust store of a test process holding the test PKI's CA
// (GetTestPki().caCert). On Windows the CA goes into the machine's "ROOT" system store
// until the tests end; elsewhere, as OpenSSL's default paths give the store,
// SSL_CERT_FILE names a file holding the CA and SSL_CERT_DIR an empty folder. The
// process trust pool is built once, on first use, so the store has to be in place before
// any test runs: register this environment at namespace scope of a test file,
//
//   [[maybe_unused]] const auto* const kStore = ::testing::AddGlobalTestEnvironment(new
//   corvane::testing::TestCAInSystemStore());

#include <gtest/gtest.h>

#include <memory>

namespace corvane::testing {

#ifdef _WIN32
class ScopedSystemCert;
#endif

class TestCAInSystemStore : public ::testing::Environment {
 public:
  TestCAInSystemStore();
  ~TestCAInSystemStore() override;
  void SetUp() override;
  void TearDown() override;

 private:
#ifdef _WIN32
  std::unique_ptr<ScopedSystemCert> entry_;
#endif
};

}  // namespace corvane::testing
