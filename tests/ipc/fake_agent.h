#pragma once
// A stand-in for the agent: a Unix socket in a private temporary directory, and frame
// reading and writing written independently of the client's own framing.

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/json.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/asio.h"
#include "core/error.h"
#include "ipc/logger.h"

namespace corvane::ipc::testing {

using UnixSocket = asio::local::stream_protocol::socket;

class FakeAgent {
 public:
  explicit FakeAgent(const asio::any_io_executor& executor);
  ~FakeAgent();

  // The socket path the agent listens on.
  const std::string& Path() const { return path_; }
  // A path in the same directory where nothing listens.
  std::string MissingPath() const { return dir_ + "/missing.sock"; }

  Awaitable<UnixSocket> Accept();

  // One frame's payload, or the error code that ended the read.
  static Awaitable<std::pair<ErrorCode, std::string>> ReadFrame(UnixSocket& socket);
  static Awaitable<void> WriteFrame(UnixSocket& socket, std::string_view payload);

  // A message envelope as the agent writes it.
  static std::string Envelope(std::string_view type, std::string_view data);
  // The agent's registration reply.
  static std::string RegistrationReply(bool success, std::string_view error, std::string_view agentVersion);

  // Reads the registration, answers it with success and agentVersion, returns the
  // registration envelope.
  static Awaitable<boost::json::object> Register(UnixSocket& socket, std::string_view agentVersion = "1.2.3");

 private:
  std::string dir_;
  std::string path_;
  asio::local::stream_protocol::acceptor acceptor_;
};

// A logger that keeps every line; safe to read while the client writes to it.
class RecordingLogger final : public Logger {
 public:
  void Log(LogLevel level, std::string_view message) override;
  bool Contains(LogLevel level, std::string_view text) const;
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<LogLevel, std::string>> lines_;
};

}  // namespace corvane::ipc::testing

namespace corvane::ipc::testing {

// Lets the event loop run until done() holds (the test's overall bound catches a hang).
inline Awaitable<void> YieldUntil(std::function<bool()> done) {
  auto executor = co_await asio::this_coro::executor;
  while (!done()) co_await asio::post(executor, asio::use_awaitable);
}

}  // namespace corvane::ipc::testing
