#include <windows.h>

#include <boost/asio/windows/overlapped_ptr.hpp>
#include <boost/asio/windows/stream_handle.hpp>

#include "agent_listener.h"
#include "ipc/windows/pipe_stream.h"
#include "platform/windows/wide_text.h"

namespace devstack {

namespace {

using namespace corvane;

constexpr DWORD kBufferSize = 64 * 1024;

ErrorCode lastError() { return ErrorCode(static_cast<int>(::GetLastError()), boost::system::system_category()); }

// One more instance of the pipe, waiting for a client.
Result<HANDLE> newInstance(const std::wstring& name, bool first) {
  const DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  HANDLE pipe = ::CreateNamedPipeW(name.c_str(), openMode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                   PIPE_UNLIMITED_INSTANCES, kBufferSize, kBufferSize, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return Error::FromCode(lastError(), "create the named pipe");
  return pipe;
}

class NamedPipeListener final : public AgentListener {
 public:
  NamedPipeListener(asio::any_io_executor executor, std::string path, std::wstring name, HANDLE waiting)
      : executor_(std::move(executor)), path_(std::move(path)), name_(std::move(name)), waiting_(waiting) {}
  ~NamedPipeListener() override {
    if (waiting_ != INVALID_HANDLE_VALUE) ::CloseHandle(waiting_);
  }

  Awaitable<Result<Stream>> Accept() override {
    if (waiting_ == INVALID_HANDLE_VALUE) co_return Error::New("the named pipe has no waiting instance");
    asio::windows::stream_handle handle(executor_);
    ErrorCode ec;
    handle.assign(std::exchange(waiting_, INVALID_HANDLE_VALUE), ec);
    if (ec) co_return Error::FromCode(ec, "watch the named pipe");
    auto [connectError] = co_await asio::async_initiate<decltype(kUseAwaitableTuple), void(ErrorCode)>(
        [&handle](auto handler) { connect(handle, std::move(handler)); }, kUseAwaitableTuple);
    // The next client finds an instance whether or not this one connected.
    auto next = newInstance(name_, false);
    if (next.ok()) waiting_ = *next;
    if (connectError) co_return Error::FromCode(connectError, "wait for a client");
    co_return ipc::MakePipeStream(std::move(handle), path_);
  }

 private:
  template <class Handler>
  static void connect(asio::windows::stream_handle& handle, Handler handler) {
    asio::windows::overlapped_ptr op(handle.get_executor(),
                                     [h = std::move(handler)](ErrorCode ec, std::size_t) mutable { std::move(h)(ec); });
    if (::ConnectNamedPipe(handle.native_handle(), op.get())) {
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

  asio::any_io_executor executor_;
  std::string path_;
  std::wstring name_;
  HANDLE waiting_;
};

}  // namespace

Result<std::unique_ptr<AgentListener>> ListenForAgentPipe(asio::any_io_executor executor, const std::string& path) {
  auto name = platform::Widen(path);
  if (!name.ok()) return name.error();
  auto first = newInstance(*name, true);
  if (!first.ok()) return first.error();
  return std::unique_ptr<AgentListener>(new NamedPipeListener(std::move(executor), path, std::move(*name), *first));
}

}  // namespace devstack
