#pragma once
// The status messages the feature sends to the agent. Every status object has string
// values only, with its keys in alphabetical order.

#include <boost/json/object.hpp>
#include <string_view>

#include "core/time.h"

namespace corvane::tunnels {

inline constexpr std::string_view kTunnelStatus = "tunnel_status";
inline constexpr std::string_view kPersistentTunnelStatus = "persistent_tunnel_status";
inline constexpr std::string_view kPersistentTunnelTargetMismatch = "persistent_tunnel_target_mismatch";

// Values of "status" in "tunnel_status".
inline constexpr std::string_view kStatusConnected = "connected";
inline constexpr std::string_view kStatusError = "error";
inline constexpr std::string_view kStatusDisconnected = "disconnected";

// "error", "session_id", "status", "timestamp" (now in UTC, whole seconds),
// "tunnel_uuid", "type".
boost::json::object TunnelStatusPayload(std::string_view sessionID, std::string_view tunnelUUID,
                                        std::string_view status, std::string_view error, const Time& now);
// "error" (only when there is one), "jump_proxy_url", "state".
boost::json::object PersistentTunnelStatusPayload(std::string_view state, std::string_view error,
                                                  std::string_view jumpProxyURL);
// "established_jump_proxy_url", "required_jump_proxy_url".
boost::json::object PersistentTunnelTargetMismatchPayload(std::string_view required, std::string_view established);

}  // namespace corvane::tunnels
