#pragma once
// A built-in SSH server on a loopback TCP port for tests with real clients: each accepted
// connection is handed to the server as one stream, as the tunnel hands over its streams.
// The accept loop and the streams are tasks of the fixture's task groups; TearDown stops
// the server, ends the accept loop before the acceptor closes (Wine does not always
// complete an accept whose socket was closed under it) and waits for every stream.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <thread>

#include "core/socket_stream.h"
#include "ssh/server.h"
#include "testing/captured_log.h"

namespace corvane::ssh {

using namespace std::chrono_literals;
using asio::ip::tcp;

inline constexpr char kUser[] = "operator1";
inline constexpr char kPassword[] = "one-shot-Pa55";

class LoopbackServerTest : public ::testing::Test {
 protected:
  void startServer(Config config) {
    auto created = Server::New(io_.get_executor(), DefaultTimeSource(), std::move(config), "host-uuid-1");
    ASSERT_TRUE(created.ok()) << created.error();
    server_ = *created;
    server_->Credentials().AddSessionCredential("tunnel-1", kUser, kPassword, "10.1.2.3", "op@example.com",
                                                "user-uuid-1", 1h);
    server_->Credentials().AddShellSession("tunnel-1");
    acceptor_.open(tcp::v4());
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accepting_.Spawn(io_.get_executor(), acceptLoop());
    thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    auto stopped = asio::co_spawn(
        io_,
        [this]() -> Awaitable<void> {
          if (server_) {
            auto stopping = server_->Stop();
            co_await std::move(stopping);
          }
          acceptor_.cancel();
          auto accepting = accepting_.Wait();
          co_await std::move(accepting);
          acceptor_.close();
          auto waiting = streams_.Wait();
          co_await std::move(waiting);
        },
        asio::use_future);
    EXPECT_EQ(stopped.wait_for(30s), std::future_status::ready);
    server_.reset();
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }

  // Stops the server while the test goes on, and waits for its streams to end.
  void stopServer() {
    auto stopped = asio::co_spawn(
        io_,
        [this]() -> Awaitable<void> {
          auto stopping = server_->Stop();
          co_await std::move(stopping);
          auto waiting = streams_.Wait();
          co_await std::move(waiting);
        },
        asio::use_future);
    ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready);
    server_.reset();
  }

  Awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      streams_.Spawn(io_.get_executor(), [](Stream stream, std::shared_ptr<Server> server) -> Awaitable<void> {
        auto forwarding = ForwardToBuiltinSSH(std::move(stream), nullptr, *server, "tunnel-1", kUser, kPassword);
        co_await std::move(forwarding);
      }(MakeTcpStream(std::move(socket)), server_));
    }
  }

  testing::CapturedLog log_{true};
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  tcp::acceptor acceptor_{io_};
  uint16_t port_ = 0;
  std::thread thread_;
  std::shared_ptr<Server> server_;
  TaskGroup accepting_;
  TaskGroup streams_;
};

}  // namespace corvane::ssh
