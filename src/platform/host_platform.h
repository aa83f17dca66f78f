#pragma once
// The host platform object: the agent's identity as the host gives it.
//
// The identity operations run once, during start-up, on the starting task: the caches
// are plain fields without a lock. They take no cancellation argument: every source
// bounds its own work (file reads here; the PowerShell runner has its own time limit).

#include <re2/re2.h>

#include <memory>
#include <string>

#include "core/error.h"
#include "platform/identity_sources.h"

namespace corvane::platform {

class HostPlatform {
 public:
  explicit HostPlatform(std::shared_ptr<IdentitySources> sources);
  HostPlatform(const HostPlatform&) = delete;
  HostPlatform& operator=(const HostPlatform&) = delete;

  // The firmware's system UUID from the first source that has one; cached after the
  // first success. When every source fails: "unable to determine BIOS UUID: <error of
  // the last source>".
  Result<std::string> GetBiosUUID();

  // The agent UUID derived from the host: the BIOS UUID combined with the default-route
  // interface MAC (DeriveLocalVMUUID), or the BIOS UUID alone when there is no MAC.
  // Cached after the first call that returns a value.
  Result<std::string> GetUUID();

 private:
  std::unique_ptr<const re2::RE2> uuidPattern_;
  std::string biosUUID_;
  std::string vmUUID_;
  std::shared_ptr<IdentitySources> sources_;
};

// A platform object reading this host's own sources.
std::shared_ptr<HostPlatform> NewHostPlatform();

}  // namespace corvane::platform
