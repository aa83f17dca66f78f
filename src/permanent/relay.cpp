#include "permanent/relay.h"

#include "mtls/host_port_relay.h"

namespace corvane::permanent {

namespace {

Awaitable<CopyResult> copyThenHalfClose(Stream& dst, Stream& src, std::chrono::nanoseconds idleLimit) {
  CopyResult result;
  if (idleLimit > std::chrono::nanoseconds::zero()) {
    result = co_await mtls::copyWithIdleTimeout(dst, src, idleLimit);
  } else {
    result = co_await Copy(dst, src);
  }
  dst.ShutdownSend();
  co_return result;
}

bool isClosedError(const ErrorCode& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || ec == asio::error::eof;
}

}  // namespace

Awaitable<std::pair<CopyResult, CopyResult>> relayHalfClosing(Stream& a, Stream& b,
                                                              std::chrono::nanoseconds idleLimit) {
  using asio::experimental::awaitable_operators::operator&&;
  auto relaying = copyThenHalfClose(b, a, idleLimit) && copyThenHalfClose(a, b, idleLimit);
  auto [aToB, bToA] = co_await std::move(relaying);
  co_return std::pair<CopyResult, CopyResult>{aToB, bToA};
}

bool IsNotableCopyError(const CopyResult& result) {
  return (result.readError && !isClosedError(result.readError)) ||
         (result.writeError && !isClosedError(result.writeError));
}

}  // namespace corvane::permanent
