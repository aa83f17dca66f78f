#pragma once
// StreamAcceptor: where one session's incoming multiplexed streams come from. A
// multiplexer session, a persistent tunnel's per-session router and the session's
// fallback-capable wrapper all give streams this way.

#include "core/stream.h"

namespace corvane {

class StreamAcceptor {
 public:
  virtual ~StreamAcceptor() = default;
  // The next stream, or an error once the source has ended.
  virtual Awaitable<Result<Stream>> Accept() = 0;
  virtual void Close() = 0;
  virtual bool IsClosed() const = 0;
};

}  // namespace corvane
