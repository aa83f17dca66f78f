#pragma once
// A certificate in one of the Windows machine's system stores ("ROOT", "CA") for the life
// of the object: in the registry store every user's store of that name includes, where an
// administrator (or a group policy) puts the organisation's roots.

#include <string>

namespace corvane::testing {

class ScopedSystemCert {
 public:
  ScopedSystemCert(const wchar_t* storeName, const std::string& pem);
  ~ScopedSystemCert();
  ScopedSystemCert(const ScopedSystemCert&) = delete;
  ScopedSystemCert& operator=(const ScopedSystemCert&) = delete;

  bool Added() const { return added_ != nullptr; }

 private:
  void* store_ = nullptr;        // HCERTSTORE
  const void* added_ = nullptr;  // PCCERT_CONTEXT
};

}  // namespace corvane::testing
