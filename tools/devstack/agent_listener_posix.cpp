#include <boost/asio/local/stream_protocol.hpp>

#include <filesystem>

#include "agent_listener.h"
#include "core/socket_stream.h"

namespace devstack {

namespace {

using namespace corvane;
using asio::local::stream_protocol;

class UnixSocketListener final : public AgentListener {
 public:
  UnixSocketListener(stream_protocol::acceptor acceptor, std::string path)
      : acceptor_(std::move(acceptor)), path_(std::move(path)) {}
  ~UnixSocketListener() override {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }

  Awaitable<Result<Stream>> Accept() override {
    auto [ec, socket] = co_await acceptor_.async_accept(kUseAwaitableTuple);
    if (ec) co_return Error::FromCode(ec, "accept");
    co_return MakeUnixStream(std::move(socket));
  }

 private:
  stream_protocol::acceptor acceptor_;
  std::string path_;
};

}  // namespace

Result<std::unique_ptr<AgentListener>> ListenForAgentPipe(asio::any_io_executor executor, const std::string& path) {
  std::error_code removeError;
  std::filesystem::remove(path, removeError);
  ErrorCode ec;
  stream_protocol::acceptor acceptor(executor);
  acceptor.open(stream_protocol(), ec);
  if (!ec) acceptor.bind(stream_protocol::endpoint(path), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::FromCode(ec, "listen on " + path);
  return std::unique_ptr<AgentListener>(new UnixSocketListener(std::move(acceptor), path));
}

}  // namespace devstack
