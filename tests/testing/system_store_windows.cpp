/*
 * On Windows, keeps the test CA in the machine's ROOT store from SetUp until TearDown through a
 * ScopedSystemCert, whose destructor deletes the added entry; SetUp records a fatal failure if
 * adding failed.
 */
#include "testing/system_store.h"

#include "testing/test_pki.h"
#include "testing/windows_system_cert.h"

namespace corvane::testing {

TestCAInSystemStore::TestCAInSystemStore() = default;
TestCAInSystemStore::~TestCAInSystemStore() = default;

void TestCAInSystemStore::SetUp() {
  entry_ = std::make_unique<ScopedSystemCert>(L"ROOT", GetTestPki().caCert);
  ASSERT_TRUE(entry_->Added()) << "the test CA could not be put into the ROOT store";
}

void TestCAInSystemStore::TearDown() { entry_.reset(); }

}  // namespace corvane::testing
