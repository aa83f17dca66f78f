#include "agent_listener.h"
#include "ipc/windows/pipe_stream.h"
#include "named_pipe_server.h"
#include "platform/windows/wide_text.h"

namespace devstack {

namespace {

using namespace corvane;

class NamedPipeListener final : public AgentListener {
 public:
  NamedPipeListener(std::unique_ptr<NamedPipeServer> server, std::string path)
      : server_(std::move(server)), path_(std::move(path)) {}

  Awaitable<Result<Stream>> Accept() override {
    auto connection = co_await server_->Accept();
    if (!connection.ok()) co_return connection.error();
    co_return ipc::MakePipeStream(std::move(*connection), path_);
  }

 private:
  std::unique_ptr<NamedPipeServer> server_;
  std::string path_;
};

}  // namespace

Result<std::unique_ptr<AgentListener>> ListenForAgentPipe(asio::any_io_executor executor, const std::string& path) {
  auto name = platform::Widen(path);
  if (!name.ok()) return name.error();
  auto server = NamedPipeServer::Listen(std::move(executor), std::move(*name));
  if (!server.ok()) return server.error();
  return std::unique_ptr<AgentListener>(new NamedPipeListener(std::move(*server), path));
}

}  // namespace devstack
