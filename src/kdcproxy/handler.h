#pragma once
// The KDC proxy: Kerberos messages of KKDCP requests (HTTP POST bodies holding a
// KDC-PROXY-MESSAGE) that arrive on auxiliary streams of sessions, exchanged with the
// realm's KDC over TCP and answered in the same structure. One Handler serves every
// session of the process; its only shared state is the KDC cache.
//
// The life of a stream: HandleStream serves HTTP/1.1 requests on it one after another
// (30 s to read each request, 30 s to write each reply, so an idle connection also ends
// after 30 s) until the client closes it, a limit passes, a request is malformed or the
// session is cancelled; then it closes the stream and returns.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/cancel_scope.h"
#include "core/stream.h"
#include "core/time_source.h"
#include "kdcproxy/dns_client.h"
#include "kdcproxy/kdc_locator.h"

namespace corvane::kdcproxy {

inline constexpr std::size_t kMaxRequestBody = 131072;
inline constexpr std::chrono::seconds kStreamReadTimeout{30};
inline constexpr std::chrono::seconds kStreamWriteTimeout{30};

// The environment setting naming the DNS servers of service-record look-ups (c-ares'
// "host:port,..." form), for test setups; unset: the system's resolver configuration.
inline constexpr const char* kDnsServersEnv = "CORVANE_KKDCP_DNS_SERVERS";

// One HTTP reply.
struct HttpReply {
  unsigned status = 200;
  std::string contentType;
  std::string body;
};

class Handler {
 public:
  struct Options {
    std::shared_ptr<DnsClient> dns;  // c-ares with the system's configuration when unset
    // Replaces DNS resolution when set (realm to KDC host, port 88).
    std::function<Result<std::string>(const std::string& realm)> KDCResolver;
    TimeSourcePtr time = DefaultTimeSource();
    LogLine log;  // the process's standard log when unset
  };

  explicit Handler(Options options);
  // With the DNS servers of kDnsServersEnv when it is set.
  static std::shared_ptr<Handler> FromEnvironment();

  Awaitable<void> HandleStream(CancelScopePtr cancel, Stream stream) const;
  // The reply to a POST whose body (its first kMaxRequestBody bytes) is body.
  Awaitable<HttpReply> ServeKdcProxyRequest(CancelScopePtr cancel, std::string body) const;

 private:
  TimeSourcePtr time_;
  LogLine log_;
  std::shared_ptr<KdcLocator> locator_;
};

}  // namespace corvane::kdcproxy
