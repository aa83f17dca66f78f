/*
 * Decides whether the process across a Unix socket may act as the agent. CheckPeer reads the
 * peer's credentials with SO_PEERCRED and accepts the peer only when PeerAllowed holds: root, or
 * our effective uid.
 */
#include "ipc/posix/peer_credentials.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace corvane::ipc {

bool PeerAllowed(uint32_t peerUid, uint32_t ourUid) { return peerUid == 0 || peerUid == ourUid; }

Error CheckPeer(int fd) {
  struct ucred cred {};
  socklen_t size = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
    return Error::FromCode(ErrorCode(errno, boost::system::system_category()), "failed to read peer credentials");
  }
  const uint32_t ours = ::geteuid();
  if (!PeerAllowed(cred.uid, ours)) {
    return Errorf("pipe peer runs as uid {} (pid {}), neither root nor our uid {}", cred.uid, cred.pid, ours);
  }
  return {};
}

}  // namespace corvane::ipc
