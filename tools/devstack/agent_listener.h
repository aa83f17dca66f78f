#pragma once
// Where the devstack agent serves the agent pipe: a Unix-domain socket, or on Windows a
// named pipe with one waiting instance at all times (so a client never finds the name
// missing between two connections).

#include <memory>
#include <string>

#include "core/asio.h"
#include "core/error.h"
#include "core/stream.h"

namespace devstack {

class AgentListener {
 public:
  virtual ~AgentListener() = default;
  // The next client's connection.
  virtual corvane::Awaitable<corvane::Result<corvane::Stream>> Accept() = 0;
};

// Starts serving at path (a stale socket file there is replaced).
corvane::Result<std::unique_ptr<AgentListener>> ListenForAgentPipe(corvane::asio::any_io_executor executor,
                                                                   const std::string& path);

}  // namespace devstack
