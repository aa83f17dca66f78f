#pragma once
// The status messages the feature sends to the agent, over whatever pipe connection is
// current. A message that cannot be queued is dropped with a warning; with no pipe client
// at all (before start, after stop) it is dropped silently.

#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "core/time.h"
#include "tunnels/log_sink.h"

namespace corvane::tunnels {

// The agent's pipe as the status senders see it.
class AgentPipe {
 public:
  virtual ~AgentPipe() = default;
  // Queues one typed message. None when there is no client to queue it on, or when
  // requireConnected is set and the client is not connected.
  virtual std::optional<Error> Send(std::string_view type, const boost::json::value& payload,
                                    bool requireConnected) = 0;
};

class AgentStatus {
 public:
  AgentStatus(std::shared_ptr<AgentPipe> pipe, std::shared_ptr<const Clock> clock, LogSink log)
      : pipe_(std::move(pipe)), clock_(std::move(clock)), log_(std::move(log)) {}

  // "tunnel_status" of a session (tunnelUUID empty) or of a permanent tunnel (sessionID
  // empty); sent only while the pipe is connected.
  void TunnelStatus(std::string_view sessionID, std::string_view tunnelUUID, std::string_view status,
                    std::string_view error) const;
  void PersistentTunnelStatus(std::string_view state, std::string_view error, std::string_view jumpProxyURL) const;
  void PersistentTunnelTargetMismatch(std::string_view requiredURL, std::string_view establishedURL) const;

 private:
  const std::shared_ptr<AgentPipe> pipe_;
  const std::shared_ptr<const Clock> clock_;
  const LogSink log_;
};

}  // namespace corvane::tunnels
