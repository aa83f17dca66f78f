/*
 * On POSIX, points OpenSSL's default trust locations at a fresh folder holding only the test CA,
 * by setting SSL_CERT_FILE and SSL_CERT_DIR for the whole process; TearDown leaves them set.
 */
#include "testing/system_store.h"

#include <cstdlib>
#include <fstream>
#include <string>

#include "testing/temp_dir.h"
#include "testing/test_pki.h"

namespace corvane::testing {

TestCAInSystemStore::TestCAInSystemStore() = default;
TestCAInSystemStore::~TestCAInSystemStore() = default;

void TestCAInSystemStore::SetUp() {
  const std::string dir = MakeTempDir("system_store");
  const std::string file = dir + "/ca.pem";
  std::ofstream(file) << GetTestPki().caCert;
  ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  ::setenv("SSL_CERT_DIR", dir.c_str(), 1);
}

void TestCAInSystemStore::TearDown() {}

}  // namespace corvane::testing
