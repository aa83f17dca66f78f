/*
 * Opens a relative path below a directory descriptor with no symbolic link followed, by one of two
 * walks that refuse the same inputs. The kernel walk hands the whole path to openat2 with
 * RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS. The element walk opens each directory with O_NOFOLLOW
 * and checks what it got. AvailableWalk probes openat2 once and caches the answer in a
 * function-local static, while OpenBeneath checks the names before either walk runs.
 */
#include "fileserver/posix/open_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace corvane::fileserver {

namespace {

// openat2 fails with EAGAIN when a rename or mount raced with a RESOLVE_BENEATH walk:
// a fresh walk then sees a settled tree.
constexpr int kRaceRetries = 16;

long callOpenat2(int dir, const char* path, const open_how& how) {
  return ::syscall(SYS_openat2, dir, path, &how, sizeof how);
}

Descriptor openByKernel(int dir, std::string_view relative, int flags, mode_t perm) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // openat2 rejects a non-zero mode unless the open can create, so perm is passed only with
  // O_CREAT.
  how.mode = (flags & O_CREAT) != 0 ? (perm & 07777) : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  const std::string path = relative.empty() ? std::string(".") : std::string(relative);
  long fd = -1;
  // Interrupted or raced walks are retried up to kRaceRetries times; after that the last failure,
  // -1 with its errno, is returned.
  for (int attempt = 0; attempt < kRaceRetries; ++attempt) {
    fd = callOpenat2(dir, path.c_str(), how);
    if (fd >= 0 || (errno != EINTR && errno != EAGAIN)) break;
  }
  return Descriptor(static_cast<int>(fd));
}

bool isLink(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode);
}

// One element, never following a link: the descriptor of a directory to walk on.
Descriptor openDirectoryElement(int dir, const std::string& name) {
  // O_PATH with O_NOFOLLOW opens a link itself instead of its target, so fstat can tell a link
  // (ELOOP, as the kernel walk reports) from any other non-directory (ENOTDIR).
  Descriptor next(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!next) return next;
  struct stat st {};
  if (::fstat(next.Get(), &st) != 0) return Descriptor();
  if (!S_ISDIR(st.st_mode)) {
    errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
    return Descriptor();
  }
  return next;
}

// The names of relative ("" gives none), or nothing when one is empty, "." or "..".
std::optional<std::vector<std::string>> plainNames(std::string_view relative) {
  std::vector<std::string> names;
  if (relative.empty()) return names;
  // Running until start passes the end catches a trailing empty name: "a/", "a//b" and "/a" give
  // nothing, while "a/b" gives {"a", "b"}.
  for (std::size_t start = 0; start <= relative.size();) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view name = relative.substr(start, end - start);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    names.emplace_back(name);
    start = end + 1;
  }
  return names;
}

Descriptor openByElements(int dir, const std::vector<std::string>& names, int flags, mode_t perm) {
  if (names.empty()) return Descriptor(::openat(dir, ".", flags | O_CLOEXEC, perm));
  Descriptor current;
  int at = dir;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    // The new element is opened from at before the assignment closes the previous descriptor, so
    // at stays valid for the call; current keeps the last directory open for the final openat.
    current = openDirectoryElement(at, names[i]);
    if (!current) return current;
    at = current.Get();
  }
  Descriptor last(::openat(at, names.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, perm));
  // O_PATH opens a final link even without O_NOFOLLOW: refuse it unless the link is asked for.
  const bool linkWanted = (flags & O_PATH) != 0 && (flags & O_NOFOLLOW) != 0;
  if (last && (flags & O_PATH) != 0 && !linkWanted && isLink(last.Get())) {
    errno = ELOOP;
    return Descriptor();
  }
  return last;
}

}  // namespace

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  // Without the self check, a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

int Descriptor::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

Walk AvailableWalk() {
  static const Walk walk = [] {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    // Any failure, such as a kernel without openat2, falls back to the element walk.
    const long fd = callOpenat2(AT_FDCWD, "/", how);
    if (fd < 0) return Walk::kElements;
    ::close(static_cast<int>(fd));
    return Walk::kKernel;
  }();
  return walk;
}

Descriptor OpenBeneath(int dir, std::string_view relative, int flags, mode_t perm, Walk walk) {
  const auto names = plainNames(relative);
  // The names are checked for both walks, so bad names fail with EXDEV whichever walk runs.
  if (!names) {
    errno = EXDEV;
    return Descriptor();
  }
  return walk == Walk::kKernel ? openByKernel(dir, relative, flags, perm) : openByElements(dir, *names, flags, perm);
}

}  // namespace corvane::fileserver
