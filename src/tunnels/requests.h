#pragma once
// The records built from the agent's feature messages, handed to the session start and
// to the permanent tunnel set-up.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/time.h"
#include "permanent/permanent_tunnel_config.h"

namespace corvane::tunnels {

// One-shot credentials of a shell-mode session.
struct ShellCredentials {
  std::string Username;
  std::string Password;  // secret: never logged
  std::string ClientIP;  // may be empty
  std::string Email;     // may be empty
};

struct TargetConfig {
  std::string TargetType;      // "target_type"
  std::string TargetHost;      // "target_host"
  int64_t TargetPort = 0;      // "target_port"
  std::string AllowedHosts;    // "allowed_hosts": host allowlist of web sessions
  std::string AllowedTargets;  // "allowed_targets": target allowlist of other proxied sessions
  std::string ShortID;         // "short_id"
  std::string ProxyHostname;   // "proxy_hostname"
  std::string TargetScheme;    // "target_scheme"
  std::string LogLevel;        // "log_level"
};

struct TargetInfo {
  std::string TargetID;  // the target's id at the management side
  int64_t Port = 0;
  std::optional<tunnels::TargetConfig> TargetConfig;
};

struct SessionTunnelRequest {
  std::string SessionID;
  std::string Protocol;
  std::string JumpProxyURL;
  std::string TunnelURL;
  std::string JWTToken;  // secret: never logged
  int64_t TTL = 0;       // seconds
  Time CreatedAt;
  bool ShellMode = false;
  std::optional<tunnels::ShellCredentials> ShellCredentials;
  std::optional<TargetInfo> Target;
  int64_t IdleTimeoutSecs = 0;
  std::string UserUuid;
  std::string UserEmail;
  std::string ClientIP;
};

using permanent::AllowedTarget;

// One permanent tunnel assignment.
struct PermanentTunnelSetup {
  std::string TunnelUUID;
  std::string Name;
  std::string OrgID;
  std::string SourceAgentUUID;
  std::string DestinationAgentUUID;
  int64_t LocalPort = 0;
  std::string BindAddress;
  std::vector<AllowedTarget> AllowedTargets;
  std::string JumpProxyUUID;
  std::string JumpProxyURL;
  std::string JumpProxyTunnelURL;
  std::string JWTToken;  // secret: never logged
  std::string Status;    // "active" when the message leaves it empty
};

}  // namespace corvane::tunnels
