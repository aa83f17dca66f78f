#pragma once
// The agent's pipe as the platform offers it: a named pipe on Windows, a Unix-domain
// stream socket elsewhere. Either way the result is a Stream with deadlines.

#include <chrono>
#include <cstdint>
#include <string>

#include "core/asio.h"
#include "core/error.h"
#include "core/stream.h"

namespace corvane::ipc {

// Opens the existing pipe at path for reading and writing, giving up after bound (a
// timeout error, IsTimeout) while the agent is too busy to accept. The stream lives on
// executor. The agent can never act with the subprocess's identity: on Windows the pipe
// refuses impersonation; on POSIX only an agent running as root or as our own user is
// accepted.
Awaitable<Result<Stream>> OpenPipe(asio::any_io_executor executor, std::string path, std::chrono::nanoseconds bound);

// The id of this process, for the registration.
int64_t CurrentProcessID();

}  // namespace corvane::ipc
