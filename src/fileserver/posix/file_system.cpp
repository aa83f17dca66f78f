#include "fileserver/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include "fileserver/protocol.h"

namespace corvane::fileserver {

namespace {

// "no such file or directory": the system's message with a lower-case start, as the
// other messages of the service read.
std::string errnoText(int err) {
  std::string text = std::generic_category().message(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

Error pathError(std::string_view op, std::string_view path, int err) {
  return Errorf("{} {}: {}", op, path, errnoText(err));
}

Error linkError(std::string_view op, std::string_view from, std::string_view to, int err) {
  return Errorf("{} {} {}: {}", op, from, to, errnoText(err));
}

uint32_t modeWord(mode_t st) {
  uint32_t mode = st & kModePerm;
  switch (st & S_IFMT) {
    case S_IFBLK:
      mode |= kModeDevice;
      break;
    case S_IFCHR:
      mode |= kModeDevice | kModeCharDevice;
      break;
    case S_IFDIR:
      mode |= kModeDir;
      break;
    case S_IFIFO:
      mode |= kModeNamedPipe;
      break;
    case S_IFLNK:
      mode |= kModeSymlink;
      break;
    case S_IFSOCK:
      mode |= kModeSocket;
      break;
    default:
      break;
  }
  if (st & S_ISUID) mode |= kModeSetuid;
  if (st & S_ISGID) mode |= kModeSetgid;
  if (st & S_ISVTX) mode |= kModeSticky;
  return mode;
}

FsInfo infoOf(std::string name, const struct stat& st) {
  return FsInfo{
      std::move(name), static_cast<int64_t>(st.st_size), modeWord(st.st_mode),
      Time::Local(std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))))};
}

int retryOpen(const char* path, int flags, mode_t perm) {
  int fd;
  do fd = ::open(path, flags, perm);
  while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

Result<FsInfo> StatPath(const FsPath& path, bool follow) {
  struct stat st {};
  const int rc = follow ? ::stat(path.native.c_str(), &st) : ::lstat(path.native.c_str(), &st);
  if (rc != 0) return pathError(follow ? "stat" : "lstat", path.drive, errno);
  return infoOf(FinalElement(path.drive), st);
}

Result<std::vector<FsInfo>> ReadDirectory(const FsPath& dir) {
  const int fd = retryOpen(dir.native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK, 0);
  if (fd < 0) return pathError("open", dir.drive, errno);
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(fd), ::closedir);
  if (!stream) {
    const int err = errno;
    ::close(fd);
    return pathError("open", dir.drive, err);
  }
  std::vector<FsInfo> entries;
  while (true) {
    errno = 0;
    const struct dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) return pathError("readdirent", dir.drive, errno);
      return entries;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(stream.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back(infoOf(std::string(name), st));
  }
}

Result<File> File::OpenForRead(const FsPath& path) {
  const int fd = retryOpen(path.native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
  if (fd < 0) return pathError("open", path.drive, errno);
  return File(fd, path.drive);
}

Result<File> File::OpenForWrite(const FsPath& path, bool truncate, uint32_t perm) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | (truncate ? O_TRUNC : 0);
  const int fd = retryOpen(path.native.c_str(), flags, static_cast<mode_t>(perm & kModePerm));
  if (fd < 0) return pathError("open", path.drive, errno);
  return File(fd, path.drive);
}

File::File(File&& other) noexcept : handle_(other.handle_), drive_(std::move(other.drive_)) { other.handle_ = -1; }

File::~File() {
  if (handle_ >= 0) ::close(handle_);
}

Result<bool> File::IsDirectory() const {
  struct stat st {};
  if (::fstat(handle_, &st) != 0) return pathError("stat", drive_, errno);
  return S_ISDIR(st.st_mode);
}

Error File::Seek(int64_t offset) {
  if (::lseek(handle_, static_cast<off_t>(offset), SEEK_SET) < 0) return pathError("seek", drive_, errno);
  return {};
}

Result<std::string> File::Read(std::size_t max) {
  std::string bytes(max, '\0');
  ssize_t n;
  do n = ::read(handle_, bytes.data(), max);
  while (n < 0 && errno == EINTR);
  if (n < 0) return pathError("read", drive_, errno);
  bytes.resize(static_cast<std::size_t>(n));
  return bytes;
}

Error File::WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(handle_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError("write", drive_, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Error MakeDirectory(const FsPath& path, uint32_t perm) {
  if (::mkdir(path.native.c_str(), static_cast<mode_t>(perm & kModePerm)) != 0)
    return pathError("mkdir", path.drive, errno);
  return {};
}

Error RemoveEmptyDirectory(const FsPath& path) {
  if (::rmdir(path.native.c_str()) != 0) return pathError("remove", path.drive, errno);
  return {};
}

Error RemoveFile(const FsPath& path) {
  if (::unlink(path.native.c_str()) != 0) return pathError("remove", path.drive, errno);
  return {};
}

Error RenamePath(const FsPath& from, const FsPath& to) {
  if (::rename(from.native.c_str(), to.native.c_str()) != 0) return linkError("rename", from.drive, to.drive, errno);
  return {};
}

Error ChangeMode(const FsPath& path, uint32_t perm) {
  if (::chmod(path.native.c_str(), static_cast<mode_t>(perm & kModePerm)) != 0)
    return pathError("chmod", path.drive, errno);
  return {};
}

Result<std::string> ReadLink(const FsPath& path) {
  std::string target(PATH_MAX, '\0');
  while (true) {
    const ssize_t n = ::readlink(path.native.c_str(), target.data(), target.size());
    if (n < 0) return pathError("readlink", path.drive, errno);
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

Error MakeSymlink(const FsPath& target, const FsPath& link) {
  if (::symlink(target.native.c_str(), link.native.c_str()) != 0)
    return linkError("symlink", target.drive, link.drive, errno);
  return {};
}

Result<std::string> ResolveLinks(const FsPath& path) {
  std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.native.c_str(), nullptr), std::free);
  if (!resolved) return pathError("lstat", path.drive, errno);
  return std::string(resolved.get());
}

Result<std::string> ResolveEntry(const FsPath& path) {
  struct stat st {};
  if (::lstat(path.native.c_str(), &st) != 0) return pathError("lstat", path.drive, errno);
  const std::size_t slash = path.native.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.native.size()) return ResolveLinks(path);
  auto parent = ResolveLinks(FsPath{ParentPath(path.drive), slash == 0 ? "/" : path.native.substr(0, slash)});
  if (!parent) return parent.error();
  return (parent->ends_with('/') ? *parent : *parent + "/") + path.native.substr(slash + 1);
}

Result<std::string> WorkingDirectory() {
  std::unique_ptr<char, void (*)(void*)> cwd(::getcwd(nullptr, 0), std::free);
  if (!cwd) return Errorf("getwd: {}", errnoText(errno));
  return std::string(cwd.get());
}

}  // namespace corvane::fileserver
