/*
 * Answers lookups from three maps the test fills in. LookupSRV also records each batch of names in
 * srvBatches and returns one list per name, in order. Unknown keys give empty lists, and the time
 * limits are ignored.
 */
#pragma once
// A DnsClient with canned answers, recording what it was asked.

#include <map>
#include <string>
#include <vector>

#include "kdcproxy/dns_client.h"

namespace corvane::kdcproxy::testing {

class FakeDns final : public DnsClient {
 public:
  std::map<std::string, std::vector<SrvRecord>> srv;
  std::map<std::string, std::vector<std::string>> names;      // address -> names
  std::map<std::string, std::vector<std::string>> addresses;  // host -> addresses
  std::vector<std::vector<std::string>> srvBatches;           // each LookupSRV call's names

  Awaitable<std::vector<std::vector<SrvRecord>>> LookupSRV(std::vector<std::string> queries,
                                                           std::chrono::nanoseconds) override {
    srvBatches.push_back(queries);
    std::vector<std::vector<SrvRecord>> out;
    // srv is read with operator[] only after count has found the key, so a lookup never adds an
    // entry.
    for (const auto& q : queries) out.push_back(srv.count(q) ? srv[q] : std::vector<SrvRecord>{});
    co_return out;
  }
  Awaitable<std::vector<std::string>> LookupAddr(std::string address, std::chrono::nanoseconds) override {
    co_return names.count(address) ? names[address] : std::vector<std::string>{};
  }
  Awaitable<std::vector<std::string>> LookupHost(std::string name, std::chrono::nanoseconds) override {
    co_return addresses.count(name) ? addresses[name] : std::vector<std::string>{};
  }
};

}  // namespace corvane::kdcproxy::testing
