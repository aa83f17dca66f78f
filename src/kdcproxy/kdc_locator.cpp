/*
 * Finds the host and port of a realm's KDC. A configured resolver overrides everything; otherwise
 * a cached answer is used. Failing that, the realm's service-record queries are built, sent
 * together under one time limit, and the first candidate in preference order with a usable record
 * wins. If none answers, the realm itself is used on port 88. Successful answers are cached longer
 * than the fallback. MachineSearchDomain supplies the suffix for single-label realms, from a
 * reverse lookup of loopback or else from the host's fully qualified name.
 */
#include "kdcproxy/kdc_locator.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <unistd.h>
#endif

#include <climits>
#include <random>

#include "core/format.h"
#include "core/time_limit.h"

namespace corvane::kdcproxy {

namespace {

// Each look-up of the machine's own names is bounded like a resolution.
constexpr std::chrono::seconds kMachineLookupLimit{3};

// Each thread has its own engine, seeded once from random_device, so concurrent resolutions share
// no state. Numbers fall in [0, bound-1]; bound 5 gives 0 to 4.
uint32_t randomBelow(uint32_t bound) {
  thread_local std::mt19937 engine{std::random_device{}()};
  return std::uniform_int_distribution<uint32_t>(0, bound - 1)(engine);
}

std::string systemHostName() {
  char name[256] = {};  // host names are at most 255 bytes (HOST_NAME_MAX on Linux is 64)
  // The buffer starts zeroed and one byte is held back, so the result always ends in a zero byte.
  // A failed call gives an empty name.
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// The part after the first "." when that part itself has a ".".
std::string domainOf(std::string_view name) {
  // For example, "host.corp.example" gives "corp.example". Callers check for the further dot
  // themselves.
  const auto dot = name.find('.');
  if (dot == std::string_view::npos) return {};
  return std::string(name.substr(dot + 1));
}

}  // namespace

// Resolve takes the first candidate that has a usable record, so this order is the order of
// preference.
std::vector<SrvCandidate> SrvCandidates(std::string_view realm, std::string_view searchDomain) {
  const std::string r(realm);
  std::vector<SrvCandidate> out{
      {.label = "_kerberos._tcp." + r, .service = "kerberos", .proto = "tcp", .name = r},
      {.label = "_kerberos._tcp.dc._msdcs." + r, .service = "kerberos", .proto = "tcp", .name = "dc._msdcs." + r},
      {.label = "_ldap._tcp.dc._msdcs." + r, .service = "ldap", .proto = "tcp", .name = "dc._msdcs." + r},
  };
  // For realm "CORP" with search domain "example.com", a fourth query
  // "_kerberos._tcp.CORP.example.com" is added.
  if (realm.find('.') == std::string_view::npos && !searchDomain.empty()) {
    const std::string qualified = r + "." + std::string(searchDomain);
    out.push_back({.label = "_kerberos._tcp." + qualified, .service = "kerberos", .proto = "tcp", .name = qualified});
  }
  return out;
}

KdcLocator::KdcLocator(Options options) : options_(std::move(options)) {
  // Unset hooks fall back to the thread-local random source and gethostname.
  if (!options_.random) options_.random = randomBelow;
  if (!options_.hostName) options_.hostName = systemHostName;
}

Awaitable<Result<KdcAddress>> KdcLocator::Resolve(CancelScopePtr cancel, std::string realm) {
  if (realm.empty()) co_return Error::New("no target domain specified");
  // The resolver bypasses both the cache and DNS, and its error is returned unchanged.
  if (options_.resolver) {
    auto host = options_.resolver(realm);
    if (!host.ok()) co_return host.error();
    co_return KdcAddress{.host = std::move(*host), .port = kKerberosPort};
  }
  // Entries come from the Put calls below, which are kept for either kSrvTTL or kFallbackTTL.
  if (auto cached = options_.cache->Get(realm)) {
    options_.log(fmt::format("[KKDCP] KDC cache hit for {}: {}:{}", Quote(realm), cached->host, cached->port));
    co_return std::move(*cached);
  }

  std::string searchDomain;
  // The condition matches SrvCandidates, so dotted realms never pay for the machine look-ups.
  if (realm.find('.') == std::string::npos) {
    auto finding = MachineSearchDomain();
    searchDomain = co_await std::move(finding);
  }
  const std::vector<SrvCandidate> candidates = SrvCandidates(realm, searchDomain);
  std::vector<std::string> names;
  for (const auto& c : candidates) names.push_back(c.label);

  // Every query at once, one shared limit; a cancelled request stops them all.
  auto lookup = [](std::shared_ptr<DnsClient> dns,
                   std::vector<std::string> names) -> Awaitable<Result<std::vector<std::vector<SrvRecord>>>> {
    auto asking = dns->LookupSRV(std::move(names), kResolveLimit);
    co_return co_await std::move(asking);
  };
  auto asking = UnlessCancelled(cancel, lookup(options_.dns, std::move(names)), ErrContextCanceled());
  auto answers = co_await std::move(asking);
  // A failure of the lookup as a whole, cancellation included, fails the resolution without the
  // hostname fallback.
  if (!answers.ok()) co_return answers.error();

  // Answer i belongs to candidate i. The bound on both sizes guards against an answer with fewer
  // lists than queries.
  for (std::size_t i = 0; i < candidates.size() && i < answers->size(); ++i) {
    auto first = FirstSrvRecord((*answers)[i], options_.random);
    // An empty answer passes to the next candidate in preference order.
    if (!first) continue;
    KdcAddress address{.host = WithoutTrailingDot(first->target), .port = first->port};
    // The LDAP locator record names a domain controller, whose KDC listens on 88.
    if (address.port == 0 || candidates[i].service == "ldap") address.port = kKerberosPort;
    options_.log(fmt::format("[KKDCP] Resolved KDC via {}: {}:{}", candidates[i].label, address.host, address.port));
    // Cached for 300 seconds.
    options_.cache->Put(realm, address, kSrvTTL);
    co_return address;
  }
  options_.log(fmt::format("[KKDCP] All SRV lookups failed for {}, falling back to direct hostname on port {}",
                           Quote(realm), kKerberosPort));
  // Cached for only 30 seconds, so a realm whose records appear later is retried sooner.
  KdcAddress fallback{.host = realm, .port = kKerberosPort};
  options_.cache->Put(realm, fallback, kFallbackTTL);
  co_return fallback;
}

Awaitable<std::string> KdcLocator::MachineSearchDomain() {
  auto reversing = options_.dns->LookupAddr("127.0.0.1", kMachineLookupLimit);
  const std::vector<std::string> names = co_await std::move(reversing);
  for (const std::string& name : names) {
    const std::string domain = domainOf(WithoutTrailingDot(name));
    // A domain without a dot is rejected. For example, "localhost.localdomain" gives
    // "localdomain", which is skipped.
    if (domain.find('.') != std::string::npos) co_return domain;
  }
  // The result may still be empty if the host name has no dot either.
  auto qualifying = hostnameFQDN();
  const std::string fqdn = co_await std::move(qualifying);
  co_return domainOf(fqdn);
}

Awaitable<std::string> KdcLocator::hostnameFQDN() {
  const std::string host = options_.hostName();
  // A name that is already dotted, or empty, needs no DNS work.
  if (host.empty() || host.find('.') != std::string::npos) co_return host;
  auto resolving = options_.dns->LookupHost(host, kMachineLookupLimit);
  const std::vector<std::string> addresses = co_await std::move(resolving);
  const std::string prefix = host + ".";
  for (const std::string& address : addresses) {
    auto reversing = options_.dns->LookupAddr(address, kMachineLookupLimit);
    const std::vector<std::string> names = co_await std::move(reversing);
    for (const std::string& raw : names) {
      const std::string name = WithoutTrailingDot(raw);
      // Host "ws1" accepts "ws1.corp.example." as "ws1.corp.example". Names for other hosts are
      // passed over.
      if (name.starts_with(prefix) && name.find('.') != std::string::npos) co_return name;
    }
  }
  // With no match the bare host is returned, and its domainOf is empty.
  co_return host;
}

}  // namespace corvane::kdcproxy
