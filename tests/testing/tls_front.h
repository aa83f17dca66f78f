#pragma once
// A TLS terminator on 127.0.0.1 in front of a plain TCP service on 127.0.0.1 (a proxy
// daemon, say): each connection's TLS is ended here and its bytes relayed both ways, so
// the service is reached as an "https" proxy. It runs on a thread of its own, so tests
// that drive their own io_context and tests whose client runs elsewhere can both use it.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <thread>

#include "core/asio.h"
#include "testing/test_pki.h"

namespace corvane::testing {

struct TlsFrontOptions {
  TestCert server;     // certificate (with any intermediates) and key it presents, PEM
  int maxVersion = 0;  // highest TLS version it speaks; 0: OpenSSL's; below 1.2 allows legacy versions
};

class TlsFront {
 public:
  TlsFront(uint16_t upstreamPort, const TlsFrontOptions& options);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  uint16_t Port() const { return port_; }

 private:
  asio::io_context io_;
  asio::ssl::context tls_;
  asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// The test PKI's server certificate (for 127.0.0.1 and localhost) and key.
TestCert TestPkiServer();

}  // namespace corvane::testing
