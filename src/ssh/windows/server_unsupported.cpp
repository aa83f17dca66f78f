// The built-in SSH server on Windows: not available yet (its connections run libssh over
// a Unix socket pair and its consoles are pseudo-terminals). A shell-mode session gets a
// clear error at start instead.
#include "ssh/server.h"

namespace corvane::ssh {

namespace {

Error notSupported() { return Error::New("the built-in SSH server is not supported on this platform"); }

}  // namespace

Server::Server(asio::any_io_executor executor, TimeSourcePtr time, Config config, std::string hostUUID)
    : executor_(std::move(executor)),
      time_(std::move(time)),
      config_(std::move(config)),
      hostUUID_(std::move(hostUUID)),
      credentials_(time_),
      cancel_(CancelScope::New()) {}

Server::~Server() = default;

Result<std::shared_ptr<Server>> Server::New(asio::any_io_executor, TimeSourcePtr, Config, std::string) {
  return notSupported();
}

Awaitable<Error> Server::Stop() { co_return Error(); }

Awaitable<Error> Server::HandleDirectConnection(Stream stream, CancelScopePtr, std::string, std::string, std::string) {
  stream.Close();
  co_return notSupported();
}

}  // namespace corvane::ssh
