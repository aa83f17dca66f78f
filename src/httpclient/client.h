#pragma once
// An HTTP/1.1 and HTTP/2 client on libcurl for the system's REST calls.
//
// Each call runs the blocking transfer on the blocking pool (core/blocking.h), never on an
// event-loop thread. Connections, DNS answers and TLS sessions are kept between calls of
// one Client and shared by concurrent calls. Every call is traced as an "http.client" span
// named by method and URL path, and carries that span's trace headers.
//
// Cancelling the awaiting coroutine resumes it at once with an error; the transfer itself
// owns everything it uses and stops at its next progress check.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

#include "core/asio.h"
#include "core/error.h"
#include "rootcerts/trust_pool.h"
#include "sentry/sentry.h"

namespace corvane::httpclient {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string Method;
  std::string URL;
  HeaderList Headers;
  std::string Body;
  // A limit for this call, on top of the client's; 0: the client's limit alone.
  std::chrono::milliseconds Timeout{0};
};

// A POST of a JSON body (already serialised) with a bearer token: the form of the REST
// calls the agent makes. Callers add further headers and the time limit.
Request JsonPost(std::string url, std::string jsonBody, std::string_view bearerToken);

// The largest response body a call reads; a longer one fails the call. REST answers are
// small JSON documents, so this only stops a server that sends without end.
inline constexpr std::size_t kMaxResponseBody = 4 << 20;

struct Response {
  int Status = 0;
  // The status code and reason phrase as received, such as "404 Not Found" ("200" alone
  // over HTTP/2, which has no reason phrase).
  std::string StatusText;
  std::string Body;
  // The final response's header fields in the order received (after redirects).
  HeaderList Headers;

  // The first value of the named header (case-insensitive), or "".
  std::string Header(std::string_view name) const;
};

struct ClientOptions {
  // Roots that servers must chain to; null: OpenSSL's default verify paths.
  std::shared_ptr<const rootcerts::TrustPool> Trust;
  int MinTLSVersion = TLS1_2_VERSION;
  // Accept any server certificate, and any "https" proxy's. For tests and explicitly
  // configured appliances only.
  bool SkipVerify = false;
  // The proxy URL for a request URL ("" or an empty function: direct). Proxy credentials
  // come from the URL's user information; "socks5" proxies receive host names unresolved.
  // An "https" proxy is reached over TLS 1.2 or newer and must chain to the process trust
  // pool (rootcerts::Pool), as every proxy of the program, whatever Trust holds.
  std::function<std::string(std::string_view url)> ProxyFor;
  // The whole call: connect, redirects and reading the body.
  std::chrono::milliseconds Timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds ConnectTimeout{std::chrono::seconds(30)};
  std::chrono::seconds KeepAlive{30};
  int MaxIdleConnections = 100;
  // Idle connections kept for one origin (scheme, host and port, through one proxy). The
  // program's REST calls are short and mostly one at a time: a burst of parallel calls to
  // one server opens what it needs and leaves one behind, not one per call, so what a
  // client holds between calls does not depend on how many calls once overlapped.
  int MaxIdleConnectionsPerHost = 1;
  std::chrono::seconds IdleTimeout{90};
  std::string UserAgent;
};

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends request and reads the whole response. Any status is a response; transport
  // failures (connect, TLS, time limits, proxy) and a body above kMaxResponseBody are
  // errors naming method and URL. No compression is offered, so a body is never inflated.
  Awaitable<Result<Response>> Do(Request request, sentry::SpanPtr parent = {});

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace corvane::httpclient
