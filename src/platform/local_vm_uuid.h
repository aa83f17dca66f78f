#pragma once
// The local VM UUID: one agent identity per (firmware UUID, default-route NIC) pair, so
// that cloned virtual machines which share a firmware UUID still differ.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform {

// The version-5 UUID (URL namespace) of "corvane-local-vm-uuid|<seed>|<mac>", with the
// seed trimmed and lower-cased and the MAC trimmed, lower-cased and stripped of ":" and
// "-". No result when either is empty.
std::optional<std::string> DeriveLocalVMUUID(std::string_view seedUUID, std::string_view mac);

}  // namespace corvane::platform
