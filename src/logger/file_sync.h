#pragma once
// Forcing what was written to a log file onto the storage device, so a line that a
// logging call has returned from survives a crash of the process or the machine.

#include <string_view>

#include "core/error.h"

namespace corvane::logger {

// Flushes the file's written data (not necessarily its metadata) to disk:
// fdatasync on POSIX, FlushFileBuffers on the descriptor's handle on Windows.
Error SyncFileData(int fd, std::string_view path);

}  // namespace corvane::logger
