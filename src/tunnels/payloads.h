#pragma once
// Decoding the "data" of the agent's feature messages. Keys not listed are ignored; a
// value of the wrong JSON type makes the whole payload fail to decode; an absent key or
// null leaves the zero value.

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time.h"
#include "tunnels/requests.h"

namespace corvane::tunnels {

// "target" of "prepare_session".
struct PrepareSessionTarget {
  std::string TargetID;
  int64_t Port = 0;
  std::string Proto;
  std::string Hostname;
  std::string Host;
  std::string Type;
  // Only "target_type", "target_host", "target_port", "allowed_hosts" and
  // "allowed_targets" are read.
  std::optional<tunnels::TargetConfig> TargetConfig;
};

// "data" of "prepare_session", as sent.
struct PrepareSessionPayload {
  std::string SessionID;
  std::string Protocol;
  std::string JumpProxyURL;
  std::string JumpProxyTunnelURL;
  std::string TunnelURL;
  std::string JWTToken;  // secret: never logged
  int64_t TTL = 0;
  Time CreatedAt;  // the zero time when absent
  bool ShellMode = false;
  int64_t IdleTimeoutSecs = 0;
  std::string UserUuid;
  std::string UserEmail;
  std::string ClientIP;
  std::optional<tunnels::ShellCredentials> ShellCredentials;
  PrepareSessionTarget Target;
};

Result<PrepareSessionPayload> DecodePrepareSession(std::string_view data);

// The session request: the protocol of the target when it names one, else "protocol";
// "jump_proxy_tunnel_url" when set, else "tunnel_url"; a target only when it has an id
// or a port, with its "target_config", or else a configuration made of its host name
// ("hostname", else "host"), port and type when it has a host name.
SessionTunnelRequest BuildSessionTunnelRequest(const PrepareSessionPayload& payload);

// How late a "prepare_session" arrived: the jump proxy waits 30 s for the session.
enum class MessageAge { Fresh, Delayed, Stale };
inline constexpr std::chrono::seconds kDelayedMessageAge{5};
inline constexpr std::chrono::seconds kStaleMessageAge{30};
// now - createdAt, or 0 when createdAt is the zero time.
std::chrono::nanoseconds AgeOf(const Time& createdAt, const Time& now);
// Stale above 30 s, Delayed above 5 s.
MessageAge ClassifyAge(std::chrono::nanoseconds age);

// "data" of "permanent_tunnel_setup": the tunnel object itself, or {"tunnel": {...}}.
// Allowed-target ports become decimal text; an empty status becomes "active".
Result<PermanentTunnelSetup> ParsePermanentTunnelSetup(std::string_view data);
// The port of an allowed target (null pointer: the key is absent) as decimal text.
Result<std::string> NormalizeAllowedTargetPort(const boost::json::value* port);
// The tunnel UUID still to be found in a setup payload that failed to parse; empty when
// there is none.
std::string TunnelUUIDOfSetup(std::string_view data);

// "data" of "permanent_tunnel_close".
Result<std::string> DecodePermanentTunnelClose(std::string_view data);

// "data" of "establish_persistent_tunnel".
struct EstablishPersistentTunnelPayload {
  std::string AgentUUID;
  std::string JumpProxyURL;
  std::string JumpProxyTunnelURL;
  std::string JWTToken;  // secret: never logged
};
Result<EstablishPersistentTunnelPayload> DecodeEstablishPersistentTunnel(std::string_view data);

// "jwt_token" of "update_persistent_tunnel_jwt".
Result<std::string> DecodeUpdatePersistentTunnelJWT(std::string_view data);

}  // namespace corvane::tunnels
