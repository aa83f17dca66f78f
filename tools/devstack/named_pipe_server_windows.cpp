/*
 * Implements the Windows named-pipe server. A pipe instance is always created ahead of time and
 * held in waiting_. Accept hands that instance to an asio stream_handle, waits for
 * ConnectNamedPipe through the I/O completion port, then creates the next instance before
 * reporting the result. Listen creates the first instance with FILE_FLAG_FIRST_PIPE_INSTANCE, so
 * it fails if another server already owns the name. The waiting handle's ownership moves into the
 * stream_handle; the destructor closes only a handle that is still waiting.
 */
#include "named_pipe_server.h"

#include <windows.h>

#include <boost/asio/windows/overlapped_ptr.hpp>

#include <utility>

namespace devstack {

namespace {

using namespace corvane;

constexpr DWORD kBufferSize = 64 * 1024;

// One more instance of the pipe, waiting for a client.
Result<HANDLE> newInstance(const std::wstring& name, bool first) {
  const DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  HANDLE pipe = ::CreateNamedPipeW(name.c_str(), openMode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                   PIPE_UNLIMITED_INSTANCES, kBufferSize, kBufferSize, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    return Error::FromCode(ErrorCode(static_cast<int>(::GetLastError()), boost::system::system_category()),
                           "create the named pipe");
  }
  return pipe;
}

// Waits, through the I/O completion port, for a client to connect to the instance.
template <class Handler>
void connectClient(asio::windows::stream_handle& instance, Handler handler) {
  asio::windows::overlapped_ptr op(instance.get_executor(),
                                   [h = std::move(handler)](ErrorCode ec, std::size_t) mutable { std::move(h)(ec); });
  // A true return means the client is already connected, so the overlapped_ptr is completed by
  // hand instead of waiting for a completion packet.
  if (::ConnectNamedPipe(instance.native_handle(), op.get())) {
    op.complete(ErrorCode(), 0);
    return;
  }
  const DWORD error = ::GetLastError();
  if (error == ERROR_PIPE_CONNECTED) {
    op.complete(ErrorCode(), 0);  // the client came before the call
  } else if (error == ERROR_IO_PENDING) {
    op.release();  // completes through the I/O completion port
  } else {
    op.complete(ErrorCode(static_cast<int>(error), boost::system::system_category()), 0);
  }
}

}  // namespace

Result<std::unique_ptr<NamedPipeServer>> NamedPipeServer::Listen(asio::any_io_executor executor, std::wstring name) {
  auto first = newInstance(name, true);
  if (!first.ok()) return first.error();
  return std::unique_ptr<NamedPipeServer>(new NamedPipeServer(std::move(executor), std::move(name), *first));
}

NamedPipeServer::NamedPipeServer(asio::any_io_executor executor, std::wstring name, void* waiting)
    : executor_(std::move(executor)), name_(std::move(name)), waiting_(waiting) {}

NamedPipeServer::~NamedPipeServer() {
  if (waiting_ != INVALID_HANDLE_VALUE) ::CloseHandle(waiting_);
}

Awaitable<Result<asio::windows::stream_handle>> NamedPipeServer::Accept() {
  if (waiting_ == INVALID_HANDLE_VALUE) co_return Error::New("the named pipe has no waiting instance");
  asio::windows::stream_handle instance(executor_);
  ErrorCode ec;
  // waiting_ is cleared before the handle is used, so Accept never hands out the same instance
  // twice.
  instance.assign(std::exchange(waiting_, INVALID_HANDLE_VALUE), ec);
  if (ec) co_return Error::FromCode(ec, "watch the named pipe");
  auto [connectError] = co_await asio::async_initiate<decltype(kUseAwaitableTuple), void(ErrorCode)>(
      [&instance](auto handler) { connectClient(instance, std::move(handler)); }, kUseAwaitableTuple);
  // The next instance is made whether or not this client connected. If creating it fails, waiting_
  // stays invalid, and the next Accept reports that there is no waiting instance.
  auto next = newInstance(name_, false);
  if (next.ok()) waiting_ = *next;
  if (connectError) co_return Error::FromCode(connectError, "wait for a client");
  co_return std::move(instance);
}

}  // namespace devstack
