// Fuzz target: the management API's list of permanent tunnels assigned to this agent.
// Checks the decoder against the JSON it was given, read directly:
// - it succeeds exactly when every field it knows has its own type, or is null or absent
//   (unknown keys are ignored; an element of a list may be null);
// - what it gives back is what the JSON holds: one record per list element, each string,
//   port and flag as written, empty or zero where the JSON has null or nothing.

#include <boost/json/value.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "json/read.h"
#include "providers/assignments.h"

namespace {

using namespace corvane;
using corvane::fuzz::Check;

// Keys that each tunnel object must hold as strings; checkTunnel pairs them by position with the
// record's string fields, so this order and its pointer array must stay in step.
constexpr std::array kTunnelStrings{"tunnel_uuid",
                                    "name",
                                    "org_id",
                                    "source_agent_uuid",
                                    "destination_agent_uuid",
                                    "bind_address",
                                    "jump_proxy_uuid",
                                    "jump_proxy_url",
                                    "jump_proxy_tunnel_url",
                                    "jwt_token",
                                    "status"};
// Both target keys, port included, are expected as JSON strings, so a numeric port makes the
// response mistyped.
constexpr std::array kTargetStrings{"host", "port"};

// Returns nullptr for an absent key and for an explicit null alike, so every check and reader
// below treats the two the same way.
const boost::json::value* member(const boost::json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value == nullptr || value->is_null() ? nullptr : value;
}

bool isTyped(const boost::json::object& object, std::string_view key, boost::json::kind kind) {
  const auto* value = member(object, key);
  return value == nullptr || value->kind() == kind;
}

template <class Fields>
bool stringsTyped(const boost::json::object& object, const Fields& keys) {
  for (const char* key : keys) {
    if (!isTyped(object, key, boost::json::kind::string)) return false;
  }
  return true;
}

// A list member: absent, null, or an array whose elements are null or objects that
// elementTyped accepts.
template <class ElementTyped>
bool listTyped(const boost::json::object& object, std::string_view key, ElementTyped elementTyped) {
  const auto* value = member(object, key);
  if (value == nullptr) return true;
  if (!value->is_array()) return false;
  for (const auto& element : value->get_array()) {
    if (element.is_null()) continue;
    if (!element.is_object() || !elementTyped(element.get_object())) return false;
  }
  return true;
}

bool targetTyped(const boost::json::object& target) { return stringsTyped(target, kTargetStrings); }

// A tunnel passes with all eleven string keys well typed, an int64 local_port, and an
// allowed_targets list whose non-null elements are objects that pass targetTyped.
bool tunnelTyped(const boost::json::object& tunnel) {
  return stringsTyped(tunnel, kTunnelStrings) && isTyped(tunnel, "local_port", boost::json::kind::int64) &&
         listTyped(tunnel, "allowed_targets", targetTyped);
}

bool responseTyped(const boost::json::object& response) {
  return isTyped(response, "success", boost::json::kind::bool_) &&
         isTyped(response, "message", boost::json::kind::string) && listTyped(response, "tunnels", tunnelTyped);
}

// Called only after responseTyped has passed, so get_string never meets another kind; an absent or
// null key gives the empty string.
std::string stringOf(const boost::json::object& object, std::string_view key) {
  const auto* value = member(object, key);
  return value == nullptr ? std::string() : std::string(value->get_string());
}

// A null list element stands for an empty object, so the record expected for it has every string
// empty and its port zero; the static keeps the returned reference valid.
const boost::json::object& objectOrEmpty(const boost::json::value& element) {
  static const boost::json::object empty;
  return element.is_object() ? element.get_object() : empty;
}

// get_array is reached only for a member that listTyped accepted; an absent or null list reads as
// empty, so zero records are expected.
const boost::json::array& listOf(const boost::json::object& object, std::string_view key) {
  static const boost::json::array empty;
  const auto* value = member(object, key);
  return value == nullptr ? empty : value->get_array();
}

void checkTunnel(const boost::json::object& json, const providers::PermanentTunnelAssignment& tunnel) {
  const std::array<const std::string*, kTunnelStrings.size()> decoded{
      &tunnel.TunnelUUID,           &tunnel.Name,        &tunnel.OrgID,         &tunnel.SourceAgentUUID,
      &tunnel.DestinationAgentUUID, &tunnel.BindAddress, &tunnel.JumpProxyUUID, &tunnel.JumpProxyURL,
      &tunnel.JumpProxyTunnelURL,   &tunnel.JWTToken,    &tunnel.Status};
  for (std::size_t i = 0; i < kTunnelStrings.size(); ++i) {
    Check(*decoded[i] == stringOf(json, kTunnelStrings[i]), "a tunnel's string field differs from its JSON");
  }
  const auto* port = member(json, "local_port");
  // A missing or null local_port expects zero in the record.
  Check(tunnel.LocalPort == (port == nullptr ? 0 : port->get_int64()), "local_port differs from its JSON");
  const auto& targets = listOf(json, "allowed_targets");
  Check(tunnel.AllowedTargets.size() == targets.size(), "one allowed target per list element");
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // A null target element expects an empty host and an empty port.
    const auto& target = objectOrEmpty(targets[i]);
    Check(tunnel.AllowedTargets[i].Host == stringOf(target, "host"), "an allowed target's host differs");
    Check(tunnel.AllowedTargets[i].Port == stringOf(target, "port"), "an allowed target's port differs");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto decoded = providers::DecodePermanentTunnelsResponse(body);
  const auto json = json::ParseObject(body);
  // Text that is not a JSON object must be refused by the decoder as well, and only a parsed
  // object can be judged field by field.
  if (!json.ok()) {
    Check(!decoded.ok(), "text that is no JSON object decoded");
    return 0;
  }
  // The decoder must succeed exactly when the independent type check does, so it can neither
  // refuse a well-typed response nor accept a mistyped one.
  Check(decoded.ok() == responseTyped(*json), "decoded exactly when every known field has its type");
  if (!decoded.ok()) return 0;
  const auto* success = member(*json, "success");
  // An absent or null success is expected to decode as false.
  Check(decoded->Success == (success != nullptr && success->get_bool()), "success differs from its JSON");
  Check(decoded->Message == stringOf(*json, "message"), "message differs from its JSON");
  const auto& tunnels = listOf(*json, "tunnels");
  Check(decoded->Tunnels.size() == tunnels.size(), "one record per tunnel list element");
  // Each list element, with null read as an empty object, is compared with the record at the same
  // index.
  for (std::size_t i = 0; i < tunnels.size(); ++i) checkTunnel(objectOrEmpty(tunnels[i]), decoded->Tunnels[i]);
  return 0;
}
