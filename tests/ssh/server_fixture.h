#pragma once
// A built-in SSH server on a loopback TCP port for tests with real clients: each accepted
// connection is handed to the server as one stream, as the tunnel hands over its streams.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/socket_stream.h"
#include "ssh/server.h"
#include "testing/async.h"
#include "testing/captured_log.h"
#include "testing/openssh_client.h"
#include "testing/process.h"

namespace corvane::ssh {

using namespace std::chrono_literals;
using asio::ip::tcp;

inline constexpr char kUser[] = "operator1";
inline constexpr char kPassword[] = "one-shot-Pa55";

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  void start(Config config) {
    dir_ = std::filesystem::temp_directory_path() / ("ssh-server-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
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
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    if (server_) stopServer();
    asio::post(io_, [this] { acceptor_.close(); });
    work_.reset();
    thread_.join();
    std::filesystem::remove_all(dir_);
  }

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
      auto handler = server_;
      streams_.Spawn(io_.get_executor(), [](Stream stream, std::shared_ptr<Server> server) -> Awaitable<void> {
        auto forwarding = ForwardToBuiltinSSH(std::move(stream), nullptr, *server, "tunnel-1", kUser, kPassword);
        co_await std::move(forwarding);
      }(MakeTcpStream(std::move(socket)), handler));
    }
  }

  std::vector<std::string> sshArgs(const std::string& password, std::vector<std::string> extra) {
    std::vector<std::string> args = testing::OpenSSHCommand(port_, password);
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  struct Outcome {
    std::optional<int> exit;
    std::string out;
    std::string err;
  };

  Outcome runSsh(const std::string& password, std::vector<std::string> extra, const std::string& name = "ssh") {
    testing::Process ssh(sshArgs(password, std::move(extra)), {"HOME=" + dir_.string(), "PATH=/usr/bin:/bin"},
                         dir_.string(), name);
    Outcome outcome{.exit = ssh.WaitFor(30s)};
    outcome.out = ssh.Stdout();
    outcome.err = ssh.Stderr();
    return outcome;
  }

  // Runs a paramiko script with PORT, USER, PASSWORD and env set; returns its output.
  Outcome runPython(const std::string& script, std::vector<std::string> env = {}) {
    const std::string path = (dir_ / "client.py").string();
    std::ofstream(path) << script;
    env.insert(env.end(), {"PORT=" + std::to_string(port_), std::string("USER=") + kUser,
                           std::string("PASSWORD=") + kPassword, "PATH=/usr/bin:/bin"});
    testing::Process python({"/usr/bin/python3", path}, env, dir_.string(), "python");
    Outcome outcome{.exit = python.WaitFor(60s)};
    outcome.out = python.Stdout();
    outcome.err = python.Stderr();
    return outcome;
  }

  testing::CapturedLog log_{true};
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  tcp::acceptor acceptor_{io_};
  uint16_t port_ = 0;
  std::thread thread_;
  std::shared_ptr<Server> server_;
  TaskGroup streams_;
  std::filesystem::path dir_;
};

inline constexpr char kPythonPrelude[] = R"(
import os, sys, time, paramiko
client = paramiko.SSHClient()
client.set_missing_host_key_policy(paramiko.AutoAddPolicy())
client.connect('127.0.0.1', port=int(os.environ['PORT']), username=os.environ['USER'],
               password=os.environ['PASSWORD'], allow_agent=False, look_for_keys=False, timeout=20)
transport = client.get_transport()
def read_until(channel, text, limit=20):
    data = b''
    deadline = time.time() + limit
    while text.encode() not in data and time.time() < deadline:
        if channel.recv_ready():
            data += channel.recv(65536)
        else:
            time.sleep(0.02)
    return data.decode(errors='replace')
)";

}  // namespace corvane::ssh
