// devstack-trust-root.exe CA.pem: puts every certificate of a PEM file into the machine's
// "ROOT" registry store, which every user's "ROOT" store includes, so that a Windows
// program trusts the development CA the way it trusts any root an administrator installs.
#include <windows.h>
// (wincrypt.h needs windows.h)
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

// The DER form of each certificate block of the text.
std::vector<std::vector<BYTE>> certificates(const std::string& pem) {
  std::vector<std::vector<BYTE>> ders;
  for (std::size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at)) {
    const std::size_t end = pem.find(kEnd, at);
    if (end == std::string::npos) break;
    const std::string block = pem.substr(at, end + kEnd.size() - at);
    DWORD size = 0;
    if (CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                             nullptr, nullptr)) {
      std::vector<BYTE> der(size);
      if (CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                               &size, nullptr, nullptr)) {
        der.resize(size);
        ders.push_back(std::move(der));
      }
    }
    at = end + kEnd.size();
  }
  return ders;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: devstack-trust-root CA.pem\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto ders = certificates(pem);
  if (ders.empty()) {
    std::fprintf(stderr, "devstack-trust-root: no certificate in %s\n", argv[1]);
    return 1;
  }
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  if (store == nullptr) {
    std::fprintf(stderr, "devstack-trust-root: the ROOT store did not open (error %lu)\n", GetLastError());
    return 1;
  }
  int status = 0;
  for (const auto& der : ders) {
    if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                          CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      std::fprintf(stderr, "devstack-trust-root: a certificate was not added (error %lu)\n", GetLastError());
      status = 1;
    }
  }
  CertCloseStore(store, 0);
  if (status == 0) std::printf("added %zu certificate(s) to the ROOT store\n", ders.size());
  return status;
}
