#pragma once
// A throwaway public-key infrastructure for mutual-TLS tests: one CA and a server and a
// client certificate it signs (P-256 keys, valid for a day, server names 127.0.0.1 and
// localhost), made in memory at test time.

#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <string>

#include "core/asio.h"

namespace corvane::testing {

struct TestPki {
  std::string caCert;
  std::string serverCert;
  std::string serverKey;
  std::string clientCert;
  std::string clientKey;
  std::string caKey;
};

// One certificate with its key (both PEM), for tests that build their own chains.
struct TestCert {
  std::string cert;
  std::string key;
};

struct TestCertOptions {
  std::string commonName;
  bool isCA = false;
  std::chrono::system_clock::time_point notBefore;
  std::chrono::system_clock::time_point notAfter;
};

// Signed by issuer, or self-signed when issuer is null. Certificates that are not CAs are
// for servers and clients and name 127.0.0.1 and localhost.
TestCert IssueTestCert(const TestCertOptions& options, const TestCert* issuer = nullptr);

// Made once per process.
const TestPki& GetTestPki();

// Writes ca.pem, ca.key, server.pem, server.key, client.pem and client.key into dir.
void WriteTestPki(const TestPki& pki, const std::string& dir);

// A context presenting the server or the client certificate and requiring the peer's,
// signed by the test CA.
asio::ssl::context MakeTlsContext(const TestPki& pki, bool server);

}  // namespace corvane::testing
