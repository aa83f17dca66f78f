#pragma once
// A stand-in for the agent: the platform's pipe (a Unix socket in a private temporary
// directory, or a named pipe on Windows), and frame reading and writing written
// independently of the client's own framing.

#include <boost/json.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/asio.h"
#include "core/error.h"
#include "ipc/logger.h"
#include "testing/pipe_server.h"

namespace corvane::ipc::testing {

// The keys of a JSON object, in their order.
inline std::vector<std::string> KeysOf(const boost::json::object& object) {
  std::vector<std::string> keys;
  for (const auto& member : object) keys.emplace_back(member.key());
  return keys;
}

using AgentPipe = corvane::testing::PipeConnection;

class FakeAgent {
 public:
  explicit FakeAgent(const asio::any_io_executor& executor) : server_(executor) {}

  // The pipe path the agent listens on.
  const std::string& Path() const { return server_.Path(); }
  // A path of the same kind where nothing listens.
  const std::string& MissingPath() const { return server_.MissingPath(); }

  Awaitable<AgentPipe> Accept() { return server_.Accept(); }

  // One frame's payload, or the error code that ended the read.
  static Awaitable<std::pair<ErrorCode, std::string>> ReadFrame(AgentPipe& socket);
  static Awaitable<void> WriteFrame(AgentPipe& socket, std::string_view payload);

  // A message envelope as the agent writes it.
  static std::string Envelope(std::string_view type, std::string_view data);
  // The agent's registration reply.
  static std::string RegistrationReply(bool success, std::string_view error, std::string_view agentVersion);

  // Reads the registration, answers it with success and agentVersion, returns the
  // registration envelope.
  static Awaitable<boost::json::object> Register(AgentPipe& socket, std::string_view agentVersion = "1.2.3");

 private:
  corvane::testing::PipeServer server_;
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
