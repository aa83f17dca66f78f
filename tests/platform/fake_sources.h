#pragma once
// Identity sources scripted by the test, counting how often they are asked.

#include <string>
#include <vector>

#include "platform/identity_sources.h"

namespace corvane::platform::fixture {

class FakeSources : public IdentitySources {
 public:
  // Each entry is one BIOS UUID source's answer, in order.
  std::vector<Result<std::string>> bios;
  Result<std::string> mac = Error::New("no MAC configured");
  std::vector<int> biosCalls;  // calls per source
  int macCalls = 0;

  std::vector<BiosUUIDSource> BiosSources() override {
    biosCalls.resize(bios.size());
    std::vector<BiosUUIDSource> out;
    for (size_t i = 0; i < bios.size(); ++i) {
      out.push_back([this, i](const re2::RE2&) {
        ++biosCalls[i];
        return bios[i];
      });
    }
    return out;
  }

  Result<std::string> DefaultRouteMAC() override {
    ++macCalls;
    return mac;
  }
};

}  // namespace corvane::platform::fixture
