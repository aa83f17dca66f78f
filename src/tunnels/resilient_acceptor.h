#pragma once
// The acceptor of a session that starts on the persistent tunnel. When the persistent
// tunnel closes the session's acceptor (stopped or replaced) while the session is still
// running, it falls back once to a tunnel of the session's own and goes on.
//
// Closing it closes whatever acceptor it has at that moment and any it installs later:
// a stop that comes while the fallback is being dialled closes the new tunnel as soon
// as the dial completes.

#include <memory>

#include "core/stream_acceptor.h"

namespace corvane::tunnels {

class SessionTransports;
struct SessionTunnel;

std::shared_ptr<StreamAcceptor> NewResilientAcceptor(std::shared_ptr<StreamAcceptor> inner,
                                                     std::weak_ptr<SessionTunnel> session,
                                                     std::shared_ptr<SessionTransports> transports);

}  // namespace corvane::tunnels
