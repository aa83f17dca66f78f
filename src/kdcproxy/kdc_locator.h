#pragma once
// Finding the KDC of a realm: a cached answer, else the DNS service records of the realm
// (Kerberos, then the domain-controller locator records, then the realm under the
// machine's search domain), all asked at once under one time limit, else the realm
// itself as a host name on port 88.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel_scope.h"
#include "core/error.h"
#include "kdcproxy/dns_client.h"
#include "kdcproxy/kdc_cache.h"
#include "kdcproxy/srv_record.h"

namespace corvane::kdcproxy {

inline constexpr uint16_t kKerberosPort = 88;
inline constexpr std::chrono::seconds kResolveLimit{3};
inline constexpr std::chrono::seconds kSrvTTL{300};
inline constexpr std::chrono::seconds kFallbackTTL{30};

// One service-record query of a resolution.
struct SrvCandidate {
  std::string label;  // the full query name
  std::string service;
  std::string proto;
  std::string name;
};

// The queries for realm in order of preference; the search-domain one only for a
// single-label realm when searchDomain is not empty.
std::vector<SrvCandidate> SrvCandidates(std::string_view realm, std::string_view searchDomain);

// A line for the process's standard log.
using LogLine = std::function<void(std::string_view)>;

class KdcLocator {
 public:
  struct Options {
    std::shared_ptr<DnsClient> dns;
    std::shared_ptr<KdcCache> cache;
    LogLine log;
    RandomBelow random;  // picks among service records of equal priority
    // Replaces DNS when set: the realm's KDC host, used with port 88.
    std::function<Result<std::string>(const std::string& realm)> resolver;
    // The operating system's host name; gethostname when unset.
    std::function<std::string()> hostName;
  };

  explicit KdcLocator(Options options);

  Awaitable<Result<KdcAddress>> Resolve(CancelScopePtr cancel, std::string realm);
  // The machine's DNS suffix, or empty.
  Awaitable<std::string> MachineSearchDomain();

 private:
  Awaitable<std::string> hostnameFQDN();

  Options options_;
};

}  // namespace corvane::kdcproxy
