#pragma once
// The file-transfer service: serves the JSON requests of one stream after its magic
// (see detect.h), one at a time and in order, each answered by one JSON object and a
// line feed. Holds no state of its own: one Server serves every stream of every session.

#include <memory>

#include "core/asio.h"
#include "core/cancel_scope.h"
#include "core/error.h"
#include "core/stream.h"
#include "fileserver/drive_table.h"

namespace corvane::fileserver {

class Server {
 public:
  explicit Server(std::shared_ptr<const DriveTable> drives);

  // Serves stream until its end (success), an undecodable request ("failed to decode
  // message: ..."), a failed response write ("failed to encode response: ...") or the
  // cancellation of cancel (ErrContextCanceled). Closes the stream on every way out.
  // File-system work runs on the blocking pool, never on the stream's executor.
  Awaitable<Error> HandleStream(CancelScopePtr cancel, Stream stream) const;

 private:
  std::shared_ptr<const DriveTable> drives_;
};

std::shared_ptr<Server> NewServer(std::shared_ptr<const DriveTable> drives);

}  // namespace corvane::fileserver
