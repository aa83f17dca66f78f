#pragma once
// What a test needs to know about a certificate the jump proxy issued.

#include <cstdint>
#include <string>

namespace corvane::devstack {

struct CertificateFacts {
  bool chainsToCa = false;  // verifies against caPem
  bool keyMatches = false;  // the private key belongs to the certificate
  bool ecKey = false;       // the key is an EC key
  bool clientAuth = false;  // extended key usage includes clientAuth
  std::string commonName;
  int64_t notBefore = 0;  // Unix seconds
  int64_t notAfter = 0;
};

CertificateFacts InspectCertificate(const std::string& certPem, const std::string& keyPem, const std::string& caPem);

}  // namespace corvane::devstack
