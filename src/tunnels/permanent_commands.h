#pragma once
// PermanentTunnelCommands: the agent's "permanent_tunnel_setup" and
// "permanent_tunnel_close". The messages are checked here and their outcome reported as
// "tunnel_status"; the work itself belongs to the permanent tunnels (PermanentTunnels),
// reached through PermanentTunnelOperations.

#include <functional>
#include <memory>
#include <string>

#include "core/asio.h"
#include "core/error.h"
#include "ipc/message.h"
#include "tunnels/agent_status.h"
#include "tunnels/log_sink.h"
#include "tunnels/requests.h"

namespace corvane::tunnels {

struct PermanentTunnelOperations {
  std::function<Awaitable<Error>(PermanentTunnelSetup setup)> setup;
  std::function<Awaitable<Error>(std::string tunnelUUID)> close;
};

class PermanentTunnelCommands {
 public:
  PermanentTunnelCommands(PermanentTunnelOperations operations, std::shared_ptr<const AgentStatus> status, LogSink log)
      : operations_(std::move(operations)), status_(std::move(status)), log_(std::move(log)) {}

  Awaitable<Error> HandleSetup(const ipc::Message& message);
  Awaitable<Error> HandleClose(const ipc::Message& message);

 private:
  const PermanentTunnelOperations operations_;
  const std::shared_ptr<const AgentStatus> status_;
  const LogSink log_;
};

}  // namespace corvane::tunnels
