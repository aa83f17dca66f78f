/*
 * Serves the test pipe on POSIX as a Unix-domain socket named agent.sock inside a fresh temporary
 * folder, with connections taken from an asio acceptor. The missing path names a file in the same
 * folder that nothing binds, and read errors pass through unchanged.
 */
#include "testing/pipe_server.h"
#include "testing/temp_dir.h"

namespace corvane::testing {

struct PipeServer::Listener {
  // The initializer list depends on declaration order: dir exists before path is formed, and path
  // before the acceptor binds it.
  explicit Listener(const asio::any_io_executor& executor)
      : path((dir.Path() / "agent.sock").string()), acceptor(executor, asio::local::stream_protocol::endpoint(path)) {}

  TempDir dir{"corvane-ipc"};  // removed after the acceptor closes
  std::string path;
  asio::local::stream_protocol::acceptor acceptor;
};

PipeServer::PipeServer(const asio::any_io_executor& executor) : listener_(std::make_unique<Listener>(executor)) {
  path_ = listener_->path;
  missingPath_ = (listener_->dir.Path() / "missing.sock").string();
}

PipeServer::~PipeServer() = default;

Awaitable<PipeConnection> PipeServer::Accept() {
  co_return co_await listener_->acceptor.async_accept(asio::use_awaitable);
}

ErrorCode PipeServer::Portable(ErrorCode readError) { return readError; }

}  // namespace corvane::testing
