#pragma once
// The DNS look-ups of the KDC proxy, on c-ares, driven by the calling coroutine's
// executor: c-ares reports the sockets it wants watched and each is awaited as an Asio
// descriptor, so no thread ever blocks on DNS. A batch of look-ups runs at once on one
// channel and is awaited as a whole under one time limit; those still open when it
// passes (or when the awaiting coroutine is cancelled) are cancelled and yield nothing.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/asio.h"
#include "core/error.h"
#include "kdcproxy/srv_record.h"

namespace corvane::kdcproxy {

struct DnsSettings {
  // Name servers in c-ares' "host:port,host:port" form; empty: the system's configuration.
  std::string servers;
};

class DnsClient {
 public:
  virtual ~DnsClient() = default;
  // Service records of each name; an empty list where the look-up failed or had no record.
  virtual Awaitable<std::vector<std::vector<SrvRecord>>> LookupSRV(std::vector<std::string> names,
                                                                   std::chrono::nanoseconds limit) = 0;
  // The names of an address (reverse look-up); empty on failure.
  virtual Awaitable<std::vector<std::string>> LookupAddr(std::string address, std::chrono::nanoseconds limit) = 0;
  // The addresses of a host name; empty on failure.
  virtual Awaitable<std::vector<std::string>> LookupHost(std::string name, std::chrono::nanoseconds limit) = 0;
};

// A DNS name without the dot of the root label ("kdc.example.com." -> "kdc.example.com").
std::string WithoutTrailingDot(std::string name);

// Server settings that c-ares refuses make every look-up of the client fail.
std::shared_ptr<DnsClient> NewAresDnsClient(DnsSettings settings);

}  // namespace corvane::kdcproxy
