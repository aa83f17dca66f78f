#pragma once
// Forwarding a session stream to a TCP service: both directions copied at once, each
// half-closed on its own, the stream's end told apart from the tunnel's loss.

#include <cstdint>
#include <string>

#include "core/cancel_scope.h"
#include "core/stream.h"

namespace corvane::forwarding {

// The tunnel went away under the forwarding (wrapped with the cause).
const Error& ErrTunnelClosedByServer();
// Both directions ended without the tunnel failing.
const Error& ErrSessionEndedNormally();

// Connects to host:port and copies between it and stream until both directions have
// ended, or until stop (when given) is cancelled: that closes both ends at once, however
// idle they are. Returns a connect failure, ErrTunnelClosedByServer wrapped with its
// cause, ErrContextCanceled after a stop, or ErrSessionEndedNormally. Closes the TCP
// connection; the stream stays the caller's.
Awaitable<Error> ForwardTCP(Stream& stream, std::string host, uint16_t port, CancelScopePtr stop = nullptr,
                            TimeSourcePtr time = DefaultTimeSource());

// True for errors that mean the connection is gone: end of stream, closed, reset,
// broken pipe.
bool IsTunnelClosed(const Error& err);

}  // namespace corvane::forwarding
