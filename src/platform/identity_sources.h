#pragma once
// Where the host's identity comes from. The order of the sources, the caching and the
// derivation of the agent UUID are portable (HostPlatform); how each source reaches
// the firmware and the network configuration is the operating system's part.

#include <re2/re2.h>

#include <functional>
#include <string>
#include <vector>

#include "core/error.h"

namespace corvane::platform {

// One way of reading the BIOS UUID: a UUID already normalised with uuidPattern, or why
// this source has none.
using BiosUUIDSource = std::function<Result<std::string>(const re2::RE2& uuidPattern)>;

class IdentitySources {
 public:
  virtual ~IdentitySources() = default;
  // The BIOS UUID sources, in the order they are tried.
  virtual std::vector<BiosUUIDSource> BiosSources() = 0;
  // The MAC address of the network interface that carries the default route, as the
  // host writes it ("aa:bb:cc:dd:ee:ff", "AA-BB-CC-DD-EE-FF").
  virtual Result<std::string> DefaultRouteMAC() = 0;
};

}  // namespace corvane::platform
