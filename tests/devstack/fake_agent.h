#pragma once
// The agent's end of one tunnel, on a thread of its own: a TLS client with the issued
// certificate, our multiplexer's client side, and a service on every stream the jump
// proxy opens: it echoes what it reads and closes the stream after echoing a "!".

#include <boost/asio/executor_work_guard.hpp>

#include <optional>
#include <string>
#include <thread>

#include "core/asio.h"
#include "core/error.h"
#include "core/task_group.h"
#include "yamux/session.h"

namespace corvane::devstack {

class FakeAgent {
 public:
  FakeAgent();
  ~FakeAgent();
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  // Connects to 127.0.0.1:port, trusting the test CA; an empty certPem presents no
  // certificate. Waits at most 20 s.
  Error Connect(uint16_t port, const std::string& certPem, const std::string& keyPem);
  void CloseSession();
  bool SessionClosed();

 private:
  Awaitable<Error> connect(uint16_t port, std::string certPem, std::string keyPem);

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  TaskGroup tasks_;
  std::optional<yamux::Session> session_;
};

}  // namespace corvane::devstack
