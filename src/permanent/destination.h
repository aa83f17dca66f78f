#pragma once
// The destination side of a permanent tunnel: each stream routed to the tunnel names
// its target on one line; the target is checked against the tunnel's allowed targets,
// dialled, answered "OK\n" and relayed, or refused with an "ERROR ..." line.

#include <memory>

#include "core/stream.h"
#include "core/stream_acceptor.h"
#include "core/time_source.h"
#include "permanent/permanent_tunnel.h"

namespace corvane::permanent {

// Accepts the tunnel's streams from acceptor until the tunnel stops or the acceptor
// closes, serving each in a task of the tunnel.
Awaitable<void> handleDestinationStreams(std::shared_ptr<PermanentTunnel> tunnel,
                                         std::shared_ptr<StreamAcceptor> acceptor, TimeSourcePtr time);

// Serves one stream; the stream is closed on every way out.
Awaitable<void> handleDestinationStream(std::shared_ptr<PermanentTunnel> tunnel, Stream stream);

}  // namespace corvane::permanent
