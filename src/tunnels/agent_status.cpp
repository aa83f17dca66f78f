/*
 * Builds each status payload and hands it to the AgentPipe, which picks the connection. Only the
 * session or tunnel status asks for a connected client; the persistent-tunnel messages are queued
 * on any current client. A result of none means nothing was queued and is not logged. An error
 * inside the result is logged as a warning and otherwise ignored.
 */
#include "tunnels/agent_status.h"

#include <fmt/format.h>

#include "tunnels/status.h"

namespace corvane::tunnels {

void AgentStatus::TunnelStatus(std::string_view sessionID, std::string_view tunnelUUID, std::string_view status,
                               std::string_view error) const {
  const boost::json::value payload(TunnelStatusPayload(sessionID, tunnelUUID, status, error, clock_->Now()));
  const auto sent = pipe_->Send(kTunnelStatus, payload, true);
  if (sent && *sent) log_("warn", fmt::format("Failed to send tunnel status via IPC: {}", *sent));
}

void AgentStatus::PersistentTunnelStatus(std::string_view state, std::string_view error,
                                         std::string_view jumpProxyURL) const {
  const boost::json::value payload(PersistentTunnelStatusPayload(state, error, jumpProxyURL));
  const auto sent = pipe_->Send(kPersistentTunnelStatus, payload, false);
  if (sent && *sent) log_("warn", fmt::format("Failed to send persistent tunnel status: {}", *sent));
}

void AgentStatus::PersistentTunnelTargetMismatch(std::string_view requiredURL, std::string_view establishedURL) const {
  const boost::json::value payload(PersistentTunnelTargetMismatchPayload(requiredURL, establishedURL));
  const auto sent = pipe_->Send(kPersistentTunnelTargetMismatch, payload, false);
  if (sent && *sent) log_("warn", fmt::format("Failed to send persistent_tunnel_target_mismatch: {}", *sent));
}

}  // namespace corvane::tunnels
