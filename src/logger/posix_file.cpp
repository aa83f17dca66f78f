#include "logger/posix_file.h"

#include "logger/open_flags.h"

#include <fcntl.h>
#ifdef _WIN32
#include <direct.h>
#endif
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace corvane::logger {

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error::FromCode(ErrorCode(err, boost::system::system_category()), fmt::format("{} {}", op, path));
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

int UniqueFd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Error WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> ReadWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | kOpenFlags));
  if (!fd) return PathError("open", path, errno);
  std::string content;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    if (n == 0) return content;
    content.append(buf, static_cast<size_t>(n));
  }
}

Error WriteWholeFile(const std::string& path, std::string_view data, int mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | kOpenFlags, mode));
  if (!fd) return PathError("open", path, errno);
  if (Error err = WriteAll(fd.get(), data, path)) return err;
  if (::close(fd.release()) != 0) return PathError("close", path, errno);
  return {};
}

namespace {

#ifdef _WIN32
// Permissions come from the parent folder's access list.
int makeDir(const std::string& path, int) { return ::_mkdir(path.c_str()); }
#else
int makeDir(const std::string& path, int mode) { return ::mkdir(path.c_str(), static_cast<mode_t>(mode)); }
#endif

}  // namespace

Error MakeDirs(const std::string& dir, int mode) {
  std::filesystem::path partial;
  for (const auto& part : std::filesystem::path(dir).lexically_normal()) {
    partial /= part;
    if (part.empty()) continue;  // the empty last element of a path ending in "/"
    // The root ("/", or a drive's "C:" and "C:\") is there to be descended from: a drive
    // name alone is no folder one can stat, and creating it fails.
    if (!partial.has_relative_path()) continue;
    const std::string path = partial.string();
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return PathError("mkdir", path, ENOTDIR);
      continue;
    }
    if (makeDir(path, mode) != 0) {
      const int err = errno;
      // Another process may have created it in the meantime.
      if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return PathError("mkdir", path, err);
    }
  }
  return {};
}

}  // namespace corvane::logger
