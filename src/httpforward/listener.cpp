/*
 * Accept passes through to the session's accept; an accept failing once closed_ is set becomes
 * ErrListenerClosed. Close sets closed_ once and closes the session only when owned.
 */
#include "httpforward/listener.h"

namespace corvane::httpforward {

const Error& ErrListenerClosed() {
  static const Error err = Error::New("use of closed network connection");
  return err;
}

Awaitable<Result<Stream>> YamuxListener::Accept() {
  if (closed_.load()) co_return ErrListenerClosed();
  auto accepting = session_->Accept();
  Result<Stream> accepted = co_await std::move(accepting);
  if (!accepted.ok() && closed_.load()) co_return ErrListenerClosed();
  co_return accepted;
}

Error YamuxListener::Close() {
  if (closed_.exchange(true)) return {};
  if (owned_) session_->Close();
  return {};
}

}  // namespace corvane::httpforward
