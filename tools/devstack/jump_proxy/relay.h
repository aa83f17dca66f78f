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
// Each side's end of stream is passed on as a half-close of the other (FIN on the
// multiplexed stream), which may go on sending. A failure in either direction closes
// both at once.
Awaitable<RelayResult> Relay(Stream& operatorConn, Stream& agentStream);

}  // namespace corvane::devstack
