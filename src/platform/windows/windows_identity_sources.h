#pragma once
// The identity sources of a Windows host.
//
// BIOS UUID, in order: the raw SMBIOS firmware table, WMI (Win32_ComputerSystemProduct),
// the same class read by a PowerShell script, and the wmic program. The default-route
// MAC comes from a PowerShell script.

#include <string>
#include <vector>

#include "platform/identity_sources.h"

namespace corvane::platform {

class WindowsIdentitySources : public IdentitySources {
 public:
  std::vector<BiosUUIDSource> BiosSources() override;
  // The MAC of the adapter of the best default route, or else of the first IP-enabled
  // adapter with a default gateway. None: "default-route interface MAC not found".
  Result<std::string> DefaultRouteMAC() override;
};

}  // namespace corvane::platform
