/*
 * Syncs a log file's data on Windows by flushing the operating-system handle behind the C runtime
 * descriptor.
 */
#include "logger/file_sync.h"

#include <io.h>
#include <windows.h>

#include <fmt/format.h>

namespace corvane::logger {

Error SyncFileData(int fd, std::string_view path) {
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  DWORD failure = ERROR_SUCCESS;
  // A descriptor without a handle becomes ERROR_INVALID_HANDLE, reported in the same form as a
  // failed flush.
  if (handle == INVALID_HANDLE_VALUE) {
    failure = ERROR_INVALID_HANDLE;
  } else if (!::FlushFileBuffers(handle)) {
    failure = ::GetLastError();
  }
  if (failure == ERROR_SUCCESS) return {};
  return Error::FromCode(ErrorCode(static_cast<int>(failure), boost::system::system_category()),
                         fmt::format("sync {}", path));
}

}  // namespace corvane::logger
