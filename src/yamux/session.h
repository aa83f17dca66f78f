#pragma once
// A multiplexed session over one connection (HashiCorp yamux wire format), either side.
//
// The session runs three tasks on the connection's executor: a reader that never waits
// for the writer, one writer that drains queued frames (control before data, streams
// round-robin) into large writes, and a timer for keep-alive, open and close timeouts.
// Streams are Streams: deadlines work; ShutdownSend sends FIN and keeps reading (the
// peer sees the end of one direction); Close sends FIN (unless sent) and stops reading.
//
// Accept and Open run on the connection's executor; Close and IsClosed from anywhere.
// Destroying the handle closes the session.

#include <memory>

#include "core/asio.h"
#include "core/error.h"
#include "core/stream.h"
#include "yamux/config.h"
#include "yamux/errors.h"

namespace corvane::yamux {

class Session {
 public:
  // Fails only for invalid settings.
  static Result<Session> Client(Stream conn, const Config& config);
  static Result<Session> Server(Stream conn, const Config& config);

  Session(Session&&) noexcept = default;
  Session& operator=(Session&& other) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // The next stream the peer opened; "session shutdown" once the session ended.
  Awaitable<Result<Stream>> Accept();
  // A new stream ("streams exhausted", "remote end is not accepting connections",
  // "session shutdown"); waits while the peer has not acknowledged a backlog's worth.
  Awaitable<Result<Stream>> Open();
  // Closes the connection and every stream; no go-away frame is sent.
  void Close();
  bool IsClosed() const;
  // Completes once the session has ended (at once when it already has); any executor.
  Awaitable<void> Done() const;
  // Why the session ended (empty while it runs).
  Error EndReason() const;

  struct Core;

 private:
  explicit Session(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  static Result<Session> start(Stream conn, const Config& config, bool client);
  std::shared_ptr<Core> core_;
};

}  // namespace corvane::yamux
