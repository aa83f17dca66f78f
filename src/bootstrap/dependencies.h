#pragma once
// The subprocess's start-up dependencies: the host platform object, the agent UUID in
// effect, the BIOS UUID and the management API client.

#include <chrono>
#include <memory>
#include <string>

#include "core/error.h"
#include "env/config.h"
#include "platform/host_platform.h"

namespace corvane::providers {
class ManagementClient;
}  // namespace corvane::providers

namespace corvane::bootstrap {

struct Dependencies {
  std::shared_ptr<platform::HostPlatform> Platform;
  std::string UUID;                                     // the agent UUID in effect
  std::string BiosUUID;                                 // empty when no source had one
  std::shared_ptr<providers::ManagementClient> Client;  // absent without appliance URL and key
};

// Assembles the dependencies. platform null: this host's own platform object. The agent
// UUID is cfg.AgentUUID, or derived from the host when that is empty; failing to derive
// it is the one failure ("resolve system uuid: ..."). The BIOS UUID is read in every
// case and left empty when unavailable. Sets the error reports' machine context and
// tags. requestTimeout 0 means 60 s for the management API client.
Result<Dependencies> NewForSubprocess(const env::Config& cfg, std::shared_ptr<platform::HostPlatform> platform,
                                      std::string version, std::string buildID, std::chrono::seconds requestTimeout);

}  // namespace corvane::bootstrap
