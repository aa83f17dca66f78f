#pragma once
// A small HTTP/1.1 server on 127.0.0.1 (port 0) that records every request it reads. It
// answers each with a fixed status and headers, or, when silent, never answers; or, with
// a responder, with whatever the responder gives for that request.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace corvane::sentry::testing {

struct CapturedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

struct CaptureReply {
  bool silent = false;
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using CaptureResponder = std::function<CaptureReply(const CapturedRequest&)>;

class CaptureServer {
 public:
  explicit CaptureServer(CaptureReply reply = {});
  ~CaptureServer();

  // Answers every later request with responder's reply (called on the server's thread).
  void SetResponder(CaptureResponder responder);

  // "http://127.0.0.1:<port>"
  std::string BaseURL() const;
  // "http://<key>@127.0.0.1:<port><prefix>/42"
  std::string DSN(std::string_view prefix = "") const;
  std::vector<CapturedRequest> Requests() const;

  static constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

  struct State;  // shared with the connection coroutines

 private:
  std::shared_ptr<State> state_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

}  // namespace corvane::sentry::testing
