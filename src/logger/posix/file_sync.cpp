/*
 * Syncs a log file's data with fdatasync, retrying whenever a signal interrupts the call.
 */
#include "logger/file_sync.h"

#include <unistd.h>

#include <cerrno>

#include "logger/posix_file.h"

namespace corvane::logger {

Error SyncFileData(int fd, std::string_view path) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return PathError("sync", path, errno);
  }
  return {};
}

}  // namespace corvane::logger
