#pragma once
// The management API's answer listing the permanent tunnels assigned to an agent.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "permanent/permanent_tunnel_config.h"

namespace corvane::providers {

struct PermanentTunnelAssignment {
  std::string TunnelUUID;                                // "tunnel_uuid"
  std::string Name;                                      // "name"
  std::string OrgID;                                     // "org_id"
  std::string SourceAgentUUID;                           // "source_agent_uuid"
  std::string DestinationAgentUUID;                      // "destination_agent_uuid"
  int64_t LocalPort = 0;                                 // "local_port"
  std::string BindAddress;                               // "bind_address"
  std::vector<permanent::AllowedTarget> AllowedTargets;  // "allowed_targets"
  std::string JumpProxyUUID;                             // "jump_proxy_uuid"
  std::string JumpProxyURL;                              // "jump_proxy_url"
  std::string JumpProxyTunnelURL;                        // "jump_proxy_tunnel_url"
  std::string JWTToken;                                  // "jwt_token": a secret, never logged
  std::string Status;                                    // "status"
};

struct PermanentTunnelsResponse {
  bool Success = false;                            // "success"
  std::vector<PermanentTunnelAssignment> Tunnels;  // "tunnels"; absent: none
  std::string Message;                             // "message"; may be absent
};

// Decodes the answer. Absent keys and nulls leave their field empty; a value of another
// JSON type than its field's (a port given as a number, for example) is an error.
Result<PermanentTunnelsResponse> DecodePermanentTunnelsResponse(std::string_view body);

}  // namespace corvane::providers
