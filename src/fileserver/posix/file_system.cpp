/*
 * Performs the file server's POSIX file operations on an FsPath, which carries the request's
 * drive-form path, its native path and the native root of its drive. Every error message names the
 * drive-form path. Each open starts from a descriptor of the drive root and walks down with
 * OpenBeneath, so no symbolic link is followed on the way. Operations on an entry itself, such as
 * stat, mkdir, remove, rename, readlink and symlink, open its parent directory this way and act on
 * the final name with the *at calls. Operations on a target's contents go through openTarget,
 * which expects native to have had its links resolved already, as ResolveLinks and ResolveEntry do
 * with realpath.
 */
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
#include <string>
#include <system_error>

#include "fileserver/posix/open_beneath.h"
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

// st is masked with kModePerm, the file type becomes one of the kMode type flags (a regular file
// gets none), and the set-user-ID, set-group-ID and sticky bits each map to their own flag.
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

// The path below its drive root ("" for the root itself); EXDEV when native does not lie
// beneath root.
bool relativeToRoot(const FsPath& path, std::string_view& relative) {
  std::string_view native = path.native;
  const std::string_view root = path.root;
  // The root must be a prefix ending at an element boundary: root "/srv" holds "/srv" and "/srv/a"
  // but not "/srvx", while a root ending in "/", such as "/", holds every absolute path.
  const bool beneath = !root.empty() && native.starts_with(root) &&
                       (native.size() == root.size() || root.back() == '/' || native[root.size()] == '/');
  if (!beneath) {
    errno = EXDEV;
    return false;
  }
  // Leading slashes are then dropped because OpenBeneath refuses an empty first element: root
  // "/srv" and native "/srv/a/b" give "a/b".
  native.remove_prefix(root.size());
  while (!native.empty() && native.front() == '/') native.remove_prefix(1);
  relative = native;
  return true;
}

Descriptor openRoot(const FsPath& path) {
  Descriptor root;
  // The root itself is opened by its full path, retried while interrupted; only the part below it
  // is walked without following links.
  do root = Descriptor(::open(path.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  while (!root && errno == EINTR);
  return root;
}

// Opens path.native from its drive root, following no link on the way or at its end.
Descriptor openBeneathRoot(const FsPath& path, int flags, mode_t perm) {
  std::string_view relative;
  if (!relativeToRoot(path, relative)) return Descriptor();
  const Descriptor root = openRoot(path);
  if (!root) return Descriptor();
  Descriptor fd;
  do fd = OpenBeneath(root.Get(), relative, flags, perm);
  while (!fd && errno == EINTR);
  return fd;
}

// The directory holding an entry, opened from the drive root without following a link,
// and the entry's name in it ("." for the drive root itself).
struct Entry {
  Descriptor parent;
  std::string name;
};

bool openEntry(const FsPath& path, Entry& entry) {
  std::string_view relative;
  if (!relativeToRoot(path, relative)) return false;
  // Trace: "a/b/c" gives parent "a/b" and name "c"; "a" gives parent "" (the root itself) and name
  // "a"; "" gives name ".".
  const std::size_t slash = relative.rfind('/');
  const std::string_view parent = slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
  entry.name = relative.empty() ? "." : std::string(relative.substr(slash == std::string_view::npos ? 0 : slash + 1));
  const Descriptor root = openRoot(path);
  if (!root) return false;
  do entry.parent = OpenBeneath(root.Get(), parent, O_PATH | O_DIRECTORY, 0);
  while (!entry.parent && errno == EINTR);
  return static_cast<bool>(entry.parent);
}

// A checked target opened as checked: its links were resolved by the check, so a link
// found now was put there since and is not followed (ELOOP). A final link that leads
// nowhere reports what following it would (ENOENT), as it did before it was checked.
Descriptor openTarget(const FsPath& path, int flags, mode_t perm = 0) {
  Descriptor fd = openBeneathRoot(path, flags, perm);
  if (fd || errno != ELOOP) return fd;
  Entry entry;
  struct stat st {};
  // fstatat without flags follows the final link, and ENOENT from it means the link dangles, so
  // that errno is kept. Any other outcome, including a failed openEntry, reports ELOOP again,
  // since these calls may have changed errno.
  if (openEntry(path, entry) && ::fstatat(entry.parent.Get(), entry.name.c_str(), &st, 0) != 0 && errno == ENOENT) {
    return Descriptor();
  }
  errno = ELOOP;
  return Descriptor();
}

}  // namespace

Result<FsInfo> StatPath(const FsPath& path, bool follow) {
  struct stat st {};
  Entry entry;
  // follow picks stat or lstat behaviour for the final element only; the elements before it are
  // never followed, and the error names the call it stood for.
  if (!openEntry(path, entry) ||
      ::fstatat(entry.parent.Get(), entry.name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    return pathError(follow ? "stat" : "lstat", path.drive, errno);
  }
  return infoOf(FinalElement(path.drive), st);
}

Result<FsInfo> StatTarget(const FsPath& path) {
  struct stat st {};
  // An O_PATH descriptor is enough for fstat; a final link is refused rather than opened, so the
  // info describes the checked target.
  const Descriptor fd = openTarget(path, O_PATH);
  if (!fd || ::fstat(fd.Get(), &st) != 0) return pathError("stat", path.drive, errno);
  return infoOf(FinalElement(path.drive), st);
}

Result<std::vector<FsInfo>> ReadDirectory(const FsPath& dir) {
  Descriptor fd = openTarget(dir, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (!fd) return pathError("open", dir.drive, errno);
  // fdopendir takes over the descriptor only when it succeeds, so fd is released only after that
  // check and still closes it on failure.
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(fd.Get()), ::closedir);
  if (!stream) return pathError("open", dir.drive, errno);
  fd.Release();  // the stream owns it now
  std::vector<FsInfo> entries;
  while (true) {
    // readdir returns null both at the end and on error, told apart only by errno, which must be
    // cleared before each call.
    errno = 0;
    const struct dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) return pathError("readdirent", dir.drive, errno);
      return entries;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Entries are stat'ed without following links, so a link is listed as a link; one that
    // vanished since readdir is skipped rather than failing the listing.
    if (::fstatat(::dirfd(stream.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back(infoOf(std::string(name), st));
  }
}

Result<File> File::OpenForRead(const FsPath& path) {
  Descriptor fd = openTarget(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return pathError("open", path.drive, errno);
  return File(fd.Release(), path.drive);
}

Result<File> File::OpenForWrite(const FsPath& path, bool truncate, uint32_t perm) {
  // Without truncate an existing file keeps its contents and writing starts at offset 0 unless
  // Seek moves it; perm, masked to kModePerm, applies only when the file is created.
  const int flags = O_WRONLY | O_CREAT | O_NONBLOCK | (truncate ? O_TRUNC : 0);
  Descriptor fd = openTarget(path, flags, static_cast<mode_t>(perm & kModePerm));
  if (!fd) return pathError("open", path.drive, errno);
  return File(fd.Release(), path.drive);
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
  // Returns at most max bytes, possibly fewer; an empty string after a read of 0 bytes means end
  // of file.
  std::string bytes(max, '\0');
  ssize_t n;
  do n = ::read(handle_, bytes.data(), max);
  while (n < 0 && errno == EINTR);
  if (n < 0) return pathError("read", drive_, errno);
  bytes.resize(static_cast<std::size_t>(n));
  return bytes;
}

Error File::WriteAll(std::string_view bytes) {
  // write may take only part of the buffer, so the loop resends the rest until all is written,
  // retrying interrupted calls.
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
  Entry entry;
  if (!openEntry(path, entry) ||
      ::mkdirat(entry.parent.Get(), entry.name.c_str(), static_cast<mode_t>(perm & kModePerm)) != 0) {
    return pathError("mkdir", path.drive, errno);
  }
  return {};
}

Error RemoveEmptyDirectory(const FsPath& path) {
  Entry entry;
  // AT_REMOVEDIR removes only an empty directory; a non-empty one fails with ENOTEMPTY.
  if (!openEntry(path, entry) || ::unlinkat(entry.parent.Get(), entry.name.c_str(), AT_REMOVEDIR) != 0) {
    return pathError("remove", path.drive, errno);
  }
  return {};
}

Error RemoveFile(const FsPath& path) {
  Entry entry;
  if (!openEntry(path, entry) || ::unlinkat(entry.parent.Get(), entry.name.c_str(), 0) != 0) {
    return pathError("remove", path.drive, errno);
  }
  return {};
}

Error RenamePath(const FsPath& from, const FsPath& to) {
  Entry source;
  Entry destination;
  // Both parents are opened before the rename, so a failure opening either one is reported as a
  // rename error naming both paths.
  if (!openEntry(from, source) || !openEntry(to, destination) ||
      ::renameat(source.parent.Get(), source.name.c_str(), destination.parent.Get(), destination.name.c_str()) != 0) {
    return linkError("rename", from.drive, to.drive, errno);
  }
  return {};
}

Error ChangeMode(const FsPath& path, uint32_t perm) {
  // A descriptor opened for its path only cannot take fchmod; its /proc name reaches the
  // very file it holds, without another walk.
  const Descriptor fd = openTarget(path, O_PATH);
  // fd stays open until the end of the function, so its /proc name still refers to it when chmod
  // runs.
  const std::string byDescriptor = fd ? "/proc/self/fd/" + std::to_string(fd.Get()) : std::string();
  if (!fd || ::chmod(byDescriptor.c_str(), static_cast<mode_t>(perm & kModePerm)) != 0) {
    return pathError("chmod", path.drive, errno);
  }
  return {};
}

Result<std::string> ReadLink(const FsPath& path) {
  Entry entry;
  if (!openEntry(path, entry)) return pathError("readlink", path.drive, errno);
  // readlinkat writes no terminating NUL and returns the count; a count that fills the buffer may
  // mean a cut-off target, so the buffer doubles from PATH_MAX and the call repeats.
  std::string target(PATH_MAX, '\0');
  while (true) {
    const ssize_t n = ::readlinkat(entry.parent.Get(), entry.name.c_str(), target.data(), target.size());
    if (n < 0) return pathError("readlink", path.drive, errno);
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

Error MakeSymlink(const FsPath& target, const FsPath& link) {
  Entry entry;
  // The target's native text is stored in the link as it stands and is never opened or checked;
  // only the link's parent is opened from the drive root.
  if (!openEntry(link, entry) || ::symlinkat(target.native.c_str(), entry.parent.Get(), entry.name.c_str()) != 0) {
    return linkError("symlink", target.drive, link.drive, errno);
  }
  return {};
}

Result<std::string> ResolveLinks(const FsPath& path) {
  // realpath follows every link, the final one included, and allocates its result, which free
  // releases; a failure is reported as lstat.
  std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.native.c_str(), nullptr), std::free);
  if (!resolved) return pathError("lstat", path.drive, errno);
  return std::string(resolved.get());
}

Result<std::string> ResolveEntry(const FsPath& path) {
  struct stat st {};
  // The entry must exist without following it; then only its parent's links are resolved and the
  // final name is appended unchanged, so a final link stays the link itself. For example, "/x/l"
  // with "/x" resolving to "/y" gives "/y/l". A path with no slash or with a trailing slash is
  // resolved whole.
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
