// Agent forwarding listens on a Unix-domain socket in a private directory, whose access
// is set with POSIX permission bits; Windows has neither those bits nor an agent socket
// its clients would look for, so the request is refused there with the reason in the log
// (libssh sends no reply to it, and OpenSSH asks for none).
#include "ssh/agent_forwarding.h"

#include "logger/logger.h"

namespace corvane::ssh {

struct AgentForwarding::Relay {};

AgentForwarding::AgentForwarding(ssh_session session, ssh_event event, std::string sessionID)
    : session_(session), event_(event), sessionID_(std::move(sessionID)) {}

AgentForwarding::~AgentForwarding() = default;

bool AgentForwarding::Enable() {
  logger::LogWarnf("Failed to create agent socket (session {}): agent forwarding is not supported on this platform",
                   sessionID_);
  return false;
}

void AgentForwarding::Service() {}

void AgentForwarding::Cleanup() {}

}  // namespace corvane::ssh
