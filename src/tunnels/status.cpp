/*
 * Builds the JSON objects for the three status messages. Each function inserts its keys in
 * alphabetical order and returns the object for the caller to send.
 */
#include "tunnels/status.h"

namespace corvane::tunnels {

boost::json::object TunnelStatusPayload(std::string_view sessionID, std::string_view tunnelUUID,
                                        std::string_view status, std::string_view error, const Time& now) {
  boost::json::object payload;
  payload["error"] = error;
  payload["session_id"] = sessionID;
  payload["status"] = status;
  // WithOffset(0) moves now to UTC before it is formatted as RFC 3339.
  payload["timestamp"] = FormatRFC3339(now.WithOffset(0));
  payload["tunnel_uuid"] = tunnelUUID;
  payload["type"] = kTunnelStatus;
  return payload;
}

boost::json::object PersistentTunnelStatusPayload(std::string_view state, std::string_view error,
                                                  std::string_view jumpProxyURL) {
  boost::json::object payload;
  // The "error" key is left out when the error is empty, unlike TunnelStatusPayload, which always
  // writes it, even as an empty string.
  if (!error.empty()) payload["error"] = error;
  payload["jump_proxy_url"] = jumpProxyURL;
  payload["state"] = state;
  return payload;
}

boost::json::object PersistentTunnelTargetMismatchPayload(std::string_view required, std::string_view established) {
  boost::json::object payload;
  payload["established_jump_proxy_url"] = established;
  payload["required_jump_proxy_url"] = required;
  return payload;
}

}  // namespace corvane::tunnels
