#include "platform/host_platform.h"

#include "logger/logger.h"
#include "platform/local_vm_uuid.h"
#include "platform/uuid_text.h"

namespace corvane::platform {

HostPlatform::HostPlatform(std::shared_ptr<IdentitySources> sources)
    : uuidPattern(NewUUIDPattern()), sources(std::move(sources)) {}

Result<std::string> HostPlatform::GetBiosUUID() {
  if (!biosUUID.empty()) return biosUUID;
  Error last = Error::New("no BIOS UUID source");
  for (const auto& source : sources->BiosSources()) {
    auto uuid = source(*uuidPattern);
    if (uuid) {
      biosUUID = std::move(*uuid);
      return biosUUID;
    }
    last = uuid.error();
  }
  return Wrapf(last, "unable to determine BIOS UUID");
}

Result<std::string> HostPlatform::GetUUID() {
  if (!vmUUID.empty()) return vmUUID;
  auto bios = GetBiosUUID();
  if (!bios) return bios.error();
  auto mac = sources->DefaultRouteMAC();
  if (!mac) {
    logger::LogWarnf("Failed to determine default-route interface MAC: {} (falling back to BIOS UUID)", mac.error());
    vmUUID = *bios;
    return vmUUID;
  }
  if (auto derived = DeriveLocalVMUUID(*bios, *mac)) {
    vmUUID = std::move(*derived);
    logger::LogInfof("Local VM UUID derived from BIOS+MAC: {}", vmUUID);
    return vmUUID;
  }
  vmUUID = *bios;
  return vmUUID;
}

}  // namespace corvane::platform
