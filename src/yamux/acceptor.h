#pragma once
// A multiplexer session as the StreamAcceptor of the session it carries.

#include <memory>

#include "core/stream_acceptor.h"
#include "yamux/session.h"

namespace corvane::yamux {

std::shared_ptr<StreamAcceptor> MakeAcceptor(Session session);

}  // namespace corvane::yamux
