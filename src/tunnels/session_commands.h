#pragma once
// PrepareSessionCommand: the agent's "prepare_session". The payload is decoded and
// checked on the pipe client's receiver task; the session then starts in a task of its
// own, which tells the agent how the start went ("tunnel_status" "connected" or "error").

#include <functional>
#include <memory>

#include "core/asio.h"
#include "core/error.h"
#include "core/task_group.h"
#include "core/time.h"
#include "ipc/message.h"
#include "tunnels/agent_status.h"
#include "tunnels/log_sink.h"
#include "tunnels/requests.h"

namespace corvane::tunnels {

class PrepareSessionCommand {
 public:
  using StartSession = std::function<Awaitable<Error>(SessionTunnelRequest request)>;

  PrepareSessionCommand(StartSession start, std::shared_ptr<const AgentStatus> status,
                        std::shared_ptr<const Clock> clock, LogSink log)
      : start_(std::move(start)), status_(std::move(status)), clock_(std::move(clock)), log_(std::move(log)) {}

  Awaitable<Error> Handle(const ipc::Message& message);

  // The session starts still running. They run on their own: the feature's stop does
  // not wait for them.
  TaskGroup& Starts() { return starts_; }

 private:
  static Awaitable<void> runStart(StartSession start, std::shared_ptr<const AgentStatus> status, LogSink log,
                                  SessionTunnelRequest request);

  const StartSession start_;
  const std::shared_ptr<const AgentStatus> status_;
  const std::shared_ptr<const Clock> clock_;
  const LogSink log_;
  TaskGroup starts_;
};

}  // namespace corvane::tunnels
