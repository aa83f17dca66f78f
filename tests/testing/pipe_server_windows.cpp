/*
 * Serves the test pipe on Windows through devstack::NamedPipeServer. The pipe name joins the
 * process ID and a random 64-bit value, so test processes running at once get distinct names, and
 * the missing path adds a suffix nobody listens on. Failures to listen or accept become
 * std::runtime_error, and ERROR_BROKEN_PIPE from a read becomes asio's eof.
 */
#include <windows.h>

#include <fmt/format.h>

#include <random>
#include <stdexcept>
#include <utility>

#include "named_pipe_server.h"
#include "testing/pipe_server.h"

namespace corvane::testing {

namespace {

// The names are ASCII: each character widens as it is.
std::wstring wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

}  // namespace

struct PipeServer::Listener {
  std::unique_ptr<devstack::NamedPipeServer> server;
};

PipeServer::PipeServer(const asio::any_io_executor& executor) {
  std::mt19937_64 random(std::random_device{}());
  // {:016x} pads the random value to 16 hex digits, so 0x1f is written as 000000000000001f.
  path_ = fmt::format(R"(\\.\pipe\corvane-test-{}-{:016x})", ::GetCurrentProcessId(), random());
  missingPath_ = path_ + "-missing";
  auto server = devstack::NamedPipeServer::Listen(executor, wide(path_));
  if (!server.ok()) throw std::runtime_error(server.error().Text());
  listener_ = std::make_unique<Listener>(Listener{.server = std::move(*server)});
}

PipeServer::~PipeServer() = default;

Awaitable<PipeConnection> PipeServer::Accept() {
  auto connection = co_await listener_->server->Accept();
  if (!connection.ok()) throw std::runtime_error(connection.error().Text());
  co_return std::move(*connection);
}

ErrorCode PipeServer::Portable(ErrorCode readError) {
  if (readError == ErrorCode(ERROR_BROKEN_PIPE, boost::system::system_category())) return asio::error::eof;
  return readError;
}

}  // namespace corvane::testing
