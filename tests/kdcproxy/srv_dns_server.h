#pragma once
// The loopback DNS server of the devstack (tools/devstack/kkdcp/srv_dns.py) as a child
// process: serves the given service records on 127.0.0.1 and a port of its choosing.
// Needs SRV_DNS_SCRIPT defined to the script's path.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/process.h"

namespace corvane::kdcproxy::testing {

class SrvDnsServer {
 public:
  // records: "NAME=PRIORITY:WEIGHT:PORT:TARGET" each.
  SrvDnsServer(const std::string& dir, const std::vector<std::string>& records) {
    const std::string portFile = dir + "/dns.port";
    std::filesystem::remove(portFile);
    std::vector<std::string> argv = {"/usr/bin/python3", SRV_DNS_SCRIPT, "--port-file", portFile};
    for (const auto& r : records) {
      argv.push_back("--srv");
      argv.push_back(r);
    }
    process_ = std::make_unique<corvane::testing::Process>(argv, std::vector<std::string>{"PATH=/usr/bin:/bin"}, dir,
                                                           "srv_dns");
    const bool ready = corvane::testing::Eventually([&] { return !corvane::testing::ReadFile(portFile).empty(); },
                                                    std::chrono::seconds(20));
    EXPECT_TRUE(ready) << "DNS server did not start: " << process_->Stderr();
    if (ready) port_ = std::stoi(corvane::testing::ReadFile(portFile));
  }
  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::unique_ptr<corvane::testing::Process> process_;
  int port_ = 0;
};

}  // namespace corvane::kdcproxy::testing
