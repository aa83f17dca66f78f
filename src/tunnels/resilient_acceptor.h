#pragma once
// The acceptor of a session that starts on the persistent tunnel. When the persistent
// tunnel closes the session's acceptor (stopped or replaced) while the session is still
// running, it falls back once to a connection of the session's own and goes on.

#include <memory>

#include "core/stream_acceptor.h"

namespace corvane::tunnels {

class TunnelsFeature;
struct SessionTunnel;

std::shared_ptr<StreamAcceptor> NewResilientAcceptor(std::shared_ptr<StreamAcceptor> inner,
                                                     std::weak_ptr<SessionTunnel> session,
                                                     std::weak_ptr<TunnelsFeature> feature);

}  // namespace corvane::tunnels
