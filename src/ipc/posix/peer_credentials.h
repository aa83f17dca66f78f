#pragma once
// Who may serve the agent socket: a peer we trust as much as ourselves.

#include <cstdint>

#include "core/error.h"

namespace corvane::ipc {

// True when a socket peer running as peerUid may act as the agent for a process running
// as ourUid: root (the agent's service) or our own user.
bool PeerAllowed(uint32_t peerUid, uint32_t ourUid);

// Checks the user of the process at the other end of the connected Unix socket fd.
Error CheckPeer(int fd);

}  // namespace corvane::ipc
