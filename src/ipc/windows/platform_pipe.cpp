#include "ipc/platform_pipe.h"

#include "core/time_source.h"

#include <windows.h>

#include <fmt/format.h>
#include <boost/asio/windows/stream_handle.hpp>

#include <string>

namespace corvane::ipc {

namespace {

constexpr auto kBusyRetry = std::chrono::milliseconds(10);

ErrorCode lastError() { return ErrorCode(static_cast<int>(::GetLastError()), boost::system::system_category()); }

bool peerGone(const ErrorCode& ec) {
  return ec.category() == boost::system::system_category() &&
         (ec.value() == ERROR_BROKEN_PIPE || ec.value() == ERROR_PIPE_NOT_CONNECTED);
}

// The wide form Windows file names take; a path that is not UTF-8 cannot name the pipe.
Result<std::wstring> widen(const std::string& text) {
  if (text.empty()) return Error::FromCode(asio::error::invalid_argument);
  const int size = static_cast<int>(text.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (n <= 0) return Error::FromCode(lastError());
  std::wstring wide(static_cast<size_t>(n), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, wide.data(), n) != n) {
    return Error::FromCode(lastError());
  }
  return wide;
}

// The client end of a named pipe, opened for overlapped I/O and driven by the I/O
// completion port behind the executor.
class PipeStreamImpl final : public StreamImpl {
 public:
  PipeStreamImpl(asio::windows::stream_handle handle, std::string path)
      : handle_(std::move(handle)), path_(std::move(path)) {}

  asio::any_io_executor Executor() const override {
    return const_cast<asio::windows::stream_handle&>(handle_).get_executor();
  }

  void ReadSome(asio::mutable_buffer buffer, IoHandler handler) override {
    // The agent closing its end shows as a broken (or no longer connected) pipe; to the
    // reader that is the end of the stream, as on a socket.
    auto slot = asio::get_associated_cancellation_slot(handler);
    handle_.async_read_some(
        buffer, asio::bind_cancellation_slot(slot, [h = std::move(handler)](ErrorCode ec, std::size_t n) mutable {
          if (peerGone(ec)) ec = asio::error::eof;
          std::move(h)(ec, n);
        }));
  }

  void WriteSome(const ConstBuffers& buffers, IoHandler handler) override {
    handle_.async_write_some(buffers, std::move(handler));
  }

  // Cancelling first ends the pending operations with operation_aborted even where
  // closing the handle alone would leave them to the driver's clean-up.
  void Close() override {
    ErrorCode ignored;
    handle_.cancel(ignored);
    handle_.close(ignored);
  }

  // A named pipe has one name for both of its ends.
  std::string LocalAddress() const override { return path_; }
  std::string RemoteAddress() const override { return path_; }

 private:
  asio::windows::stream_handle handle_;
  std::string path_;
};

}  // namespace

int64_t CurrentProcessID() { return static_cast<int64_t>(::GetCurrentProcessId()); }

Awaitable<Result<Stream>> OpenPipe(asio::any_io_executor executor, std::string path, std::chrono::nanoseconds bound) {
  const auto context = fmt::format("open pipe {}", path);
  auto wide = widen(path);
  if (!wide) co_return Wrapf(wide.error(), "{}", context);
  const TimeSourcePtr time = DefaultTimeSource();
  const auto deadline = time->After(bound);
  asio::steady_timer timer(executor);
  HANDLE native = INVALID_HANDLE_VALUE;
  for (;;) {
    // Anonymous impersonation: the agent serving the pipe can never act as this process.
    native = ::CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr);
    if (native != INVALID_HANDLE_VALUE) break;
    const ErrorCode ec = lastError();
    // Every instance of the pipe is serving another client: wait for the agent to
    // create the next one, within the bound.
    if (ec.value() != ERROR_PIPE_BUSY) co_return Error::FromCode(ec, context);
    if (time->MonotonicNow() >= deadline) {
      co_return Error::FromCode(make_error_code(StreamErrc::timeout), context);
    }
    timer.expires_after(kBusyRetry);
    auto waited = co_await timer.async_wait(kUseAwaitableTuple);
    if (const ErrorCode waitError = std::get<0>(waited)) co_return Error::FromCode(waitError, context);
  }
  asio::windows::stream_handle handle(executor);
  ErrorCode ec;
  handle.assign(native, ec);
  if (ec) {
    ::CloseHandle(native);
    co_return Error::FromCode(ec, context);
  }
  co_return Stream(std::make_unique<PipeStreamImpl>(std::move(handle), std::move(path)));
}

}  // namespace corvane::ipc
