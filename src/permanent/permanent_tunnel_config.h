#pragma once
// The configuration of one permanent tunnel: which two agents it joins, where the
// source listens, and which targets the destination may reach.

#include <string>
#include <vector>

namespace corvane::permanent {

// One destination a permanent tunnel may reach.
// Host: an exact name or address, "*" (any host), "*." followed by a domain suffix, or
// an address/prefix-length network. Port: decimal text, or "*" (any port).
struct AllowedTarget {
  std::string Host;  // "host"
  std::string Port;  // "port"
};

struct PermanentTunnelConfig {
  std::string UUID;                           // "uuid"
  std::string Name;                           // "name"
  std::string OrgID;                          // "org_id"
  std::string SourceAgentUUID;                // "source_agent_uuid"
  std::string DestinationAgentUUID;           // "destination_agent_uuid"
  int LocalPort = 0;                          // "local_port"
  std::string BindAddress;                    // "bind_address"; empty: 127.0.0.1
  std::vector<AllowedTarget> AllowedTargets;  // "allowed_targets"
  std::string JumpProxyUUID;                  // "jump_proxy_uuid"
  std::string Status;                         // "status"
};

}  // namespace corvane::permanent
