// devstack-agent: a minimal local agent. It serves the agent pipe on a Unix socket,
// accepts the subprocess's registration and prints every frame it receives.

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/json.hpp>

#include <cstdio>
#include <filesystem>
#include <string>

#include "core/socket_stream.h"
#include "ipc/framing.h"
#include "ipc/message.h"

namespace {

using namespace corvane;
using asio::local::stream_protocol;

void Print(const std::string& line) {
  std::printf("agent: %s\n", line.c_str());
  std::fflush(stdout);
}

// The reply to "ipc_register": a Response whose data is a RegisterResponse.
Result<std::string> RegistrationReply(const ipc::Message& request) {
  boost::json::value data = {{"success", true}, {"agent_version", "devstack"}};
  boost::json::value response = {{"id", request.ID}, {"success", true}, {"data", data}};
  auto reply = ipc::NewMessage("ipc_register", "corvane-agent", request.Source, &response);
  if (!reply.ok()) return reply.error();
  reply->ID = request.ID;
  return ipc::EncodeMessage(*reply);
}

Awaitable<void> Serve(stream_protocol::socket socket) {
  Stream stream = MakeUnixStream(std::move(socket));
  ipc::FrameReader reader(stream);
  Print("subprocess connected");
  for (;;) {
    auto frame = co_await reader.ReadFrame();
    if (!frame.ok()) {
      Print("connection ended: " + frame.error().Text());
      co_return;
    }
    auto message = ipc::DecodeMessage(*frame);
    if (!message.ok()) {
      Print("undecodable frame: " + message.error().Text());
      continue;
    }
    Print(message->Type + " from " + message->Source + " " + message->Data);
    if (message->Type != "ipc_register") continue;
    auto reply = RegistrationReply(*message);
    if (!reply.ok()) {
      Print("cannot build the registration reply: " + reply.error().Text());
      co_return;
    }
    if (Error e = co_await ipc::WriteFrame(stream, *reply)) {
      Print("cannot send the registration reply: " + e.Text());
      co_return;
    }
  }
}

Awaitable<void> Listen(std::string path) {
  auto executor = co_await asio::this_coro::executor;
  std::filesystem::remove(path);
  stream_protocol::acceptor acceptor(executor, stream_protocol::endpoint(path));
  Print("listening on " + path);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kUseAwaitableTuple);
    if (ec) {
      Print("accept failed: " + ec.message());
      co_return;
    }
    asio::co_spawn(executor, Serve(std::move(socket)), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: devstack-agent SOCKET\n");
    return 2;
  }
  asio::io_context io;
  asio::signal_set stop(io, SIGINT, SIGTERM);
  stop.async_wait([&](ErrorCode, int) { io.stop(); });
  asio::co_spawn(io, Listen(argv[1]), [&](std::exception_ptr e) {
    if (e) std::fprintf(stderr, "devstack-agent: listener failed\n");
    io.stop();
  });
  io.run();
  std::filesystem::remove(argv[1]);
  return 0;
}
