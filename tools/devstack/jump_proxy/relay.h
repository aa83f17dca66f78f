#pragma once
// Relaying one operator connection through one multiplexed stream to the agent.

#include <cstdint>

#include "core/stream.h"

namespace corvane::devstack {

struct RelayResult {
  uint64_t toAgent = 0;     // bytes the operator sent
  uint64_t toOperator = 0;  // bytes the agent sent
};

// Copies both ways until both directions ended, then closes both streams.
//
// The agent's end of stream is passed on as a half-close of the operator connection,
// which may go on sending. The operator's end of stream closes the multiplexed stream
// (FIN): the multiplexer has no send-only close, so that also ends the agent's direction.
// A failure in either direction closes both at once.
Awaitable<RelayResult> Relay(Stream& operatorConn, Stream& agentStream);

}  // namespace corvane::devstack
