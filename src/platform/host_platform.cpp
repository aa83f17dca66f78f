/*
 * Resolves the agent's identity from the injected sources once and caches it: GetUUID builds on
 * GetBiosUUID, and each result is kept in a string field whose emptiness means it has not been
 * found yet.
 */
#include "platform/host_platform.h"

#include "logger/logger.h"
#include "platform/local_vm_uuid.h"
#include "platform/uuid_text.h"

namespace corvane::platform {

HostPlatform::HostPlatform(std::shared_ptr<IdentitySources> sources)
    : uuidPattern_(NewUUIDPattern()), sources_(std::move(sources)) {}

Result<std::string> HostPlatform::GetBiosUUID() {
  if (!biosUUID_.empty()) return biosUUID_;
  // Reported, wrapped, only when the source list is empty; otherwise the last failing source's
  // error replaces it.
  Error last = Error::New("no BIOS UUID source");
  for (const auto& source : sources_->BiosSources()) {
    auto uuid = source(*uuidPattern_);
    if (uuid) {
      biosUUID_ = std::move(*uuid);
      return biosUUID_;
    }
    last = uuid.error();
  }
  return Wrapf(last, "unable to determine BIOS UUID");
}

Result<std::string> HostPlatform::GetUUID() {
  if (!vmUUID_.empty()) return vmUUID_;
  auto bios = GetBiosUUID();
  // A BIOS failure is passed on without caching, so a later call tries every source again.
  if (!bios) return bios.error();
  auto mac = sources_->DefaultRouteMAC();
  if (!mac) {
    logger::LogWarnf("Failed to determine default-route interface MAC: {} (falling back to BIOS UUID)", mac.error());
    vmUUID_ = *bios;
    return vmUUID_;
  }
  if (auto derived = DeriveLocalVMUUID(*bios, *mac)) {
    vmUUID_ = std::move(*derived);
    logger::LogInfof("Local VM UUID derived from BIOS+MAC: {}", vmUUID_);
    return vmUUID_;
  }
  vmUUID_ = *bios;
  return vmUUID_;
}

}  // namespace corvane::platform
