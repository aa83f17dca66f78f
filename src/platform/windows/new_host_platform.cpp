/*
 * Wires the portable host platform to the Windows identity sources; each call builds a new pair.
 */
#include "platform/host_platform.h"
#include "platform/windows/windows_identity_sources.h"

namespace corvane::platform {

std::shared_ptr<HostPlatform> NewHostPlatform() {
  return std::make_shared<HostPlatform>(std::make_shared<WindowsIdentitySources>());
}

}  // namespace corvane::platform
