/*
 * Reads a whole file with raw POSIX calls in fixed chunks until read returns 0, closing the
 * descriptor on every path.
 */
#include "platform/posix/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace corvane::platform {

namespace {

Error errnoError(int err, std::string_view op, const std::filesystem::path& path) {
  return Error::FromCode(ErrorCode(err, boost::system::system_category()), fmt::format("{} {}", op, path.string()));
}

}  // namespace

Result<std::string> ReadHostFile(const std::filesystem::path& path, size_t maxSize) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoError(errno, "open", path);
  std::string data;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // An interrupted read is retried rather than reported.
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      const int err = errno;
      ::close(fd);
      return errnoError(err, "read", path);
    }
    if (n == 0) break;
    // Checked before appending, so data never grows past maxSize; a file of exactly maxSize bytes
    // is accepted.
    if (data.size() + static_cast<size_t>(n) > maxSize) {
      ::close(fd);
      return Errorf("{}: larger than {} bytes", path.string(), maxSize);
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace corvane::platform
