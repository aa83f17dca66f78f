#pragma once
// A listener over a session's stream source: each accepted multiplexed stream is one
// inbound HTTP connection. Closing the listener closes the source only when the
// listener owns it (a session whose streams all go to one server: an accept pending
// in the source ends only when the source does).

#include <atomic>
#include <memory>

#include "core/stream_acceptor.h"

namespace corvane::httpforward {

// What Accept fails with once the listener is closed.
const Error& ErrListenerClosed();

class YamuxListener {
 public:
  enum class Source { kShared, kOwned };
  explicit YamuxListener(std::shared_ptr<StreamAcceptor> session, Source source = Source::kShared)
      : session_(std::move(session)), owned_(source == Source::kOwned) {}

  // The next stream of the session. A stream the session gives is returned even when the
  // listener was closed meanwhile; an accept error after a close is ErrListenerClosed.
  Awaitable<Result<Stream>> Accept();
  // Only the first call acts; always succeeds. An Accept blocked in a shared source
  // returns when the source gives a stream or fails; an owned source is closed.
  Error Close();
  bool IsClosed() const { return closed_.load(); }
  // The address HTTP servers ask of a listener: 127.0.0.1 port 0.
  static std::string Addr() { return "127.0.0.1:0"; }

 private:
  std::shared_ptr<StreamAcceptor> session_;
  const bool owned_;
  std::atomic<bool> closed_{false};
};

}  // namespace corvane::httpforward
