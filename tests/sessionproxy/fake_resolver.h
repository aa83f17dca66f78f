#pragma once
// A resolver for tests: fixed answers per name, optionally a different answer from the
// second lookup of a name on (a DNS answer that changes), and a count of lookups.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sessionproxy/whitelist.h"

namespace corvane::sessionproxy::testing {

struct FakeDNS {
  std::map<std::string, std::vector<std::string>> answers;
  std::map<std::string, std::vector<std::string>> laterAnswers;  // from the second lookup on
  std::map<std::string, int> lookups;

  static Resolver Of(std::shared_ptr<FakeDNS> dns) {
    return [dns](std::string host) -> Awaitable<Result<std::vector<boost::asio::ip::address>>> {
      const int seen = dns->lookups[host]++;
      const auto& table = seen > 0 && dns->laterAnswers.contains(host) ? dns->laterAnswers : dns->answers;
      const auto it = table.find(host);
      if (it == table.end()) co_return Errorf("lookup {}: no such host", host);
      std::vector<boost::asio::ip::address> out;
      for (const std::string& text : it->second) out.push_back(boost::asio::ip::make_address(text));
      co_return out;
    };
  }
};

}  // namespace corvane::sessionproxy::testing
