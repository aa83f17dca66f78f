/*
 * Runs one tunnel stream through the in-process SSH server handler and waits for it to finish. It
 * logs the outcome and hands back the handler's error, or an empty Error when the session ended
 * normally.
 */
#include "logger/logger.h"
#include "ssh/server.h"

namespace corvane::ssh {

using logger::LogDebugf;
using logger::LogWarnf;

Awaitable<Error> ForwardToBuiltinSSH(Stream stream, CancelScopePtr stop, SSHServerHandler& handler,
                                     std::string sessionID, std::string username, std::string password) {
  LogDebugf("Starting built-in SSH forwarding for session {} (in-process)", sessionID);
  auto handling = handler.HandleDirectConnection(std::move(stream), std::move(stop), sessionID, std::move(username),
                                                 std::move(password));
  Error err = co_await std::move(handling);
  if (err) {
    LogWarnf("SSH server error for session {}: {}", sessionID, err);
    co_return err;
  }
  LogDebugf("Built-in SSH session {} ended", sessionID);
  co_return Error();
}

}  // namespace corvane::ssh
