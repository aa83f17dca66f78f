#pragma once
// The identity sources of a Linux host, read from sysfs and procfs.
//
// BIOS UUID, in order: the SMBIOS table (/sys/firmware/dmi/tables), the kernel's own
// reading of it (/sys/class/dmi/id/product_uuid), and the Xen domain UUID
// (/sys/hypervisor/uuid) for guests without DMI. The default-route MAC comes from
// /proc/net/route and /sys/class/net/<iface>.
//
// Every path is taken under root, so tests run against a fixture tree.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/identity_sources.h"

namespace corvane::platform {

class LinuxIdentitySources : public IdentitySources {
 public:
  explicit LinuxIdentitySources(std::filesystem::path root = "/");

  std::vector<BiosUUIDSource> BiosSources() override;
  // The address of the first up interface, in default-route order, with a non-zero MAC.
  // None: "default-route interface MAC not found".
  Result<std::string> DefaultRouteMAC() override;

 private:
  std::filesystem::path under(std::string_view relative) const;
  Result<std::string> firmwareTableUUID(const re2::RE2& uuidPattern) const;
  Result<std::string> uuidFile(std::string_view relative, std::string_view name, const re2::RE2& uuidPattern) const;
  bool interfaceUp(const std::string& iface) const;

  std::filesystem::path root_;
};

}  // namespace corvane::platform
