#pragma once
// The file-transfer service: serves the JSON requests of one stream after its magic
// (see detect.h), one at a time and in order, each answered by one JSON object and a
// line feed. Holds no state of its own: one Server serves every stream of every session.

#include <cstddef>
#include <memory>

#include "core/asio.h"
#include "core/cancel_scope.h"
#include "core/error.h"
#include "core/stream.h"
#include "fileserver/drive_table.h"

namespace corvane::fileserver {

// File-system work runs on a pool of its own: requests stuck on a hung mount hold at
// most these threads, never the process's blocking pool that session start-ups and
// REST calls need.
inline constexpr std::size_t kFileWorkThreads = 4;

class Server {
 public:
  explicit Server(std::shared_ptr<const DriveTable> drives);
  // A service without a usable drive table: it still takes the file-transfer streams,
  // so that no request reaches another service, and answers each request with
  // "file transfer is not available: <unavailable>".
  explicit Server(Error unavailable);

  // Serves stream until its end (success), an undecodable request ("failed to decode
  // message: ..."), a failed response write ("failed to encode response: ...") or the
  // cancellation of cancel (ErrContextCanceled). Closes the stream on every way out.
  // File-system work runs on the file-work pool, never on the stream's executor.
  Awaitable<Error> HandleStream(CancelScopePtr cancel, Stream stream) const;

 private:
  std::shared_ptr<const DriveTable> drives_;  // null when unavailable
  Error unavailable_;
};

std::shared_ptr<Server> NewServer(std::shared_ptr<const DriveTable> drives);
std::shared_ptr<Server> NewUnavailableServer(Error reason);

}  // namespace corvane::fileserver
