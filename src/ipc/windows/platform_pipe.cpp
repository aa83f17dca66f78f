#include "ipc/platform_pipe.h"

#include "core/time_source.h"
#include "ipc/windows/pipe_stream.h"

#include <windows.h>

#include <fmt/format.h>

#include <string>

namespace corvane::ipc {

namespace {

constexpr auto kBusyRetry = std::chrono::milliseconds(10);

ErrorCode lastError() { return ErrorCode(static_cast<int>(::GetLastError()), boost::system::system_category()); }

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
  co_return MakePipeStream(std::move(handle), std::move(path));
}

}  // namespace corvane::ipc
