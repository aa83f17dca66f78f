/*
 * Derives the agent UUID from a firmware UUID and a MAC after normalising both, so the host's
 * spelling of either does not change the result.
 */
#include "platform/local_vm_uuid.h"

#include <algorithm>

#include "core/uuid.h"
#include "platform/uuid_text.h"

namespace corvane::platform {

std::optional<std::string> DeriveLocalVMUUID(std::string_view seedUUID, std::string_view mac) {
  const std::string seed = ToLower(TrimSpace(seedUUID));
  std::string hw = ToLower(TrimSpace(mac));
  // For example, " AA-BB-CC-DD-EE-FF" becomes "aabbccddeeff".
  hw.erase(std::remove_if(hw.begin(), hw.end(), [](char c) { return c == ':' || c == '-'; }), hw.end());
  if (seed.empty() || hw.empty()) return std::nullopt;
  return NewUUIDv5(kNamespaceURL, "corvane-local-vm-uuid|" + seed + "|" + hw);
}

}  // namespace corvane::platform
