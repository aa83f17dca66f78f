#pragma once
// A small HTTPS server for client tests: Boost.Beast on Asio TLS, on a loopback port of its
// own choosing, run on its own thread. It records every request and answers by path:
//
//   /status/<code>  that status, with a body
//   /hang           no answer; the connection stays open until the client closes it
//   /bytes/<n>      200, a body of n bytes 'x'
//   /gzip/<n>       200, n zero bytes gzip-compressed and labelled "Content-Encoding: gzip",
//                   whatever the request offered
//   anything else   200, body "hello <target>" (or the request body when there is one)
//
// Every answer carries "X-Test: yes" and "X-Content-Type-Seen" (the request's Content-Type,
// or "none").

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "core/asio.h"

namespace corvane::httpclient::testing {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  std::string header(std::string_view name) const;
};

struct ServerTLS {
  std::string certChain;  // PEM: the server certificate, then any intermediates
  std::string key;
  int minVersion = 0;  // 0: OpenSSL's default
  int maxVersion = 0;
  bool legacy = false;  // allow old protocol versions (security level 0)
};

class HttpsServer {
 public:
  explicit HttpsServer(const ServerTLS& tls);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  uint16_t Port() const { return port_; }
  std::vector<RecordedRequest> Requests() const;
  int Connections() const;

  // Bounded waits for the server's side of a test.
  bool WaitForRequests(size_t count, std::chrono::milliseconds limit) const;
  bool WaitForClosedHangs(int count, std::chrono::milliseconds limit) const;

  struct State {
    mutable std::mutex mu;
    mutable std::condition_variable changed;
    std::vector<RecordedRequest> requests;
    int connections = 0;
    int closedHangs = 0;
  };

 private:
  State state_;
  asio::ssl::context tls_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace corvane::httpclient::testing
