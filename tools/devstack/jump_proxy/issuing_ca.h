#pragma once
// The jump proxy's certificate authority: it signs the proxy's own server certificate
// and the short-lived client certificates handed out by the REST side, each with a new
// P-256 key.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time.h"

namespace corvane::devstack {

struct IssuedCertificate {
  std::string certificatePem;
  std::string privateKeyPem;
  Time notAfter;
  std::string serial;  // upper-case hexadecimal
};

class IssuingCa {
 public:
  // The CA certificate and its key, PEM; fails when the key does not belong to it.
  static Result<std::shared_ptr<const IssuingCa>> Load(std::string_view certPem, std::string_view keyPem);
  // The same from the PEM files at certPath and keyPath.
  static Result<std::shared_ptr<const IssuingCa>> LoadFiles(const std::string& certPath, const std::string& keyPath);
  ~IssuingCa();
  IssuingCa(const IssuingCa&) = delete;
  IssuingCa& operator=(const IssuingCa&) = delete;

  // A client certificate (extended key usage clientAuth) for commonName, valid from a
  // minute before now until now + validity.
  Result<IssuedCertificate> IssueClient(std::string_view commonName, Time now, std::chrono::seconds validity) const;
  // A server certificate for 127.0.0.1 and localhost.
  Result<IssuedCertificate> IssueServer(Time now, std::chrono::seconds validity) const;

  const std::string& CertificatePem() const { return certPem_; }

 private:
  struct Keys;
  IssuingCa(std::string certPem, std::unique_ptr<Keys> keys);
  Result<IssuedCertificate> issue(std::string_view commonName, bool server, Time now,
                                  std::chrono::seconds validity) const;

  std::string certPem_;
  std::unique_ptr<Keys> keys_;
};

}  // namespace corvane::devstack
