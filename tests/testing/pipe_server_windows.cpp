#include <windows.h>

#include <fmt/format.h>

#include <boost/asio/windows/overlapped_ptr.hpp>
#include <random>
#include <system_error>
#include <utility>

#include "testing/pipe_server.h"

namespace corvane::testing {

namespace {

constexpr DWORD kBufferSize = 64 * 1024;

[[noreturn]] void throwLastError(const char* what) {
  throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

// The names are ASCII: each character widens as it is.
std::wstring wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// One more instance of the pipe, waiting for a client.
HANDLE newInstance(const std::wstring& name, bool first) {
  const DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  HANDLE pipe = ::CreateNamedPipeW(name.c_str(), openMode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                   PIPE_UNLIMITED_INSTANCES, kBufferSize, kBufferSize, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) throwLastError("create the named pipe");
  return pipe;
}

// Waits, through the I/O completion port, for a client to connect to the instance.
template <class Handler>
void connectClient(PipeConnection& instance, Handler handler) {
  asio::windows::overlapped_ptr op(instance.get_executor(),
                                   [h = std::move(handler)](ErrorCode ec, std::size_t) mutable { std::move(h)(ec); });
  if (::ConnectNamedPipe(instance.native_handle(), op.get())) {
    op.complete(ErrorCode(), 0);
    return;
  }
  const DWORD error = ::GetLastError();
  if (error == ERROR_PIPE_CONNECTED) {
    op.complete(ErrorCode(), 0);  // the client came before the call
  } else if (error == ERROR_IO_PENDING) {
    op.release();
  } else {
    op.complete(ErrorCode(static_cast<int>(error), boost::system::system_category()), 0);
  }
}

}  // namespace

struct PipeServer::Listener {
  Listener(asio::any_io_executor executor, std::wstring name)
      : executor(std::move(executor)), name(std::move(name)), waiting(newInstance(this->name, true)) {}
  ~Listener() {
    if (waiting != INVALID_HANDLE_VALUE) ::CloseHandle(waiting);
  }

  asio::any_io_executor executor;
  std::wstring name;
  HANDLE waiting;  // the instance the next client connects to
};

PipeServer::PipeServer(const asio::any_io_executor& executor) {
  std::mt19937_64 random(std::random_device{}());
  path_ = fmt::format(R"(\\.\pipe\corvane-test-{}-{:016x})", ::GetCurrentProcessId(), random());
  missingPath_ = path_ + "-missing";
  listener_ = std::make_unique<Listener>(executor, wide(path_));
}

PipeServer::~PipeServer() = default;

Awaitable<PipeConnection> PipeServer::Accept() {
  PipeConnection instance(listener_->executor);
  instance.assign(std::exchange(listener_->waiting, INVALID_HANDLE_VALUE));
  auto [connectError] = co_await asio::async_initiate<decltype(kUseAwaitableTuple), void(ErrorCode)>(
      [&instance](auto handler) { connectClient(instance, std::move(handler)); }, kUseAwaitableTuple);
  // The next client finds an instance waiting, as it would find the agent's.
  listener_->waiting = newInstance(listener_->name, false);
  if (connectError) throw boost::system::system_error(connectError, "wait for a client");
  co_return std::move(instance);
}

ErrorCode PipeServer::Portable(ErrorCode readError) {
  if (readError == ErrorCode(ERROR_BROKEN_PIPE, boost::system::system_category())) return asio::error::eof;
  return readError;
}

}  // namespace corvane::testing
