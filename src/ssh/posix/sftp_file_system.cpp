// The SFTP server's file calls on POSIX: paths as they are, relative ones under the root.
#include "ssh/sftp_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

namespace corvane::ssh {

using sftp::Status;

namespace {

// ENOENT and ENOTDIR map to NoSuchFile, EACCES and EPERM map to PermissionDenied, and every other
// errno maps to Failure. The message is strerror's text.
FsStatus fromErrno(int err) {
  Status status = Status::Failure;
  if (err == ENOENT || err == ENOTDIR) status = Status::NoSuchFile;
  if (err == EACCES || err == EPERM) status = Status::PermissionDenied;
  return {.status = status, .message = std::strerror(err)};
}

// Success for a call that returned 0, else the failure errno tells.
FsStatus checked(int result) { return result == 0 ? FsStatus{} : fromErrno(errno); }

// permissions keeps the file type bits of st_mode as well as the 07777 ones; times are cut to 32
// bits.
sftp::Attributes attributesOf(const struct stat& st) {
  return {.size = static_cast<uint64_t>(st.st_size),
          .uid = st.st_uid,
          .gid = st.st_gid,
          .permissions = st.st_mode,
          .atime = static_cast<uint32_t>(st.st_atime),
          .mtime = static_cast<uint32_t>(st.st_mtime)};
}

// Falls back to the decimal uid when the account cannot be found or does not fit the 4096-byte
// buffer.
std::string accountName(uid_t uid) {
  std::array<char, 4096> buffer{};
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) return found->pw_name;
  return std::to_string(uid);
}

std::string groupName(gid_t gid) {
  std::array<char, 4096> buffer{};
  group entry{};
  group* found = nullptr;
  if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) return found->gr_name;
  return std::to_string(gid);
}

// With neither read nor write set, the file opens read-only. For example, write, create and
// truncate give O_WRONLY | O_CREAT | O_TRUNC, plus close-on-exec and no controlling terminal.
int openFlags(uint32_t pflags) {
  int flags = O_CLOEXEC | O_NOCTTY;
  const bool read = (pflags & sftp::kOpenRead) != 0;
  const bool write = (pflags & sftp::kOpenWrite) != 0;
  flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  if ((pflags & sftp::kOpenAppend) != 0) flags |= O_APPEND;
  if ((pflags & sftp::kOpenCreate) != 0) flags |= O_CREAT;
  if ((pflags & sftp::kOpenTruncate) != 0) flags |= O_TRUNC;
  if ((pflags & sftp::kOpenExclusive) != 0) flags |= O_EXCL;
  return flags;
}

// Applies the attributes a client set; by path, or on fd when fd >= 0.
FsStatus applyAttributes(const std::string& path, int fd, const sftp::Attributes& a) {
  // Steps run in the order size, permissions, times, owner. The first failure returns at once,
  // leaving earlier changes in place.
  if (a.size && (fd >= 0 ? ::ftruncate(fd, static_cast<off_t>(*a.size))
                         : ::truncate(path.c_str(), static_cast<off_t>(*a.size))) != 0) {
    return fromErrno(errno);
  }
  // Only the 07777 bits are applied, e.g. 0100644 sets 0644.
  if (a.permissions &&
      (fd >= 0 ? ::fchmod(fd, *a.permissions & 07777) : ::chmod(path.c_str(), *a.permissions & 07777)) != 0) {
    return fromErrno(errno);
  }
  // Times and owner change only when both values of their pair are present; one alone is ignored.
  if (a.atime && a.mtime) {
    const std::array<timespec, 2> times = {timespec{.tv_sec = *a.atime, .tv_nsec = 0},
                                           timespec{.tv_sec = *a.mtime, .tv_nsec = 0}};
    if ((fd >= 0 ? ::futimens(fd, times.data()) : ::utimensat(AT_FDCWD, path.c_str(), times.data(), 0)) != 0) {
      return fromErrno(errno);
    }
  }
  if (a.uid && a.gid && (fd >= 0 ? ::fchown(fd, *a.uid, *a.gid) : ::chown(path.c_str(), *a.uid, *a.gid)) != 0) {
    return fromErrno(errno);
  }
  return {};
}

// Serves both Stat overrides; for a directory the descriptor comes from dirfd.
FsStatus statOf(int fd, sftp::Attributes& attrs) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fromErrno(errno);
  attrs = attributesOf(st);
  return {};
}

class PosixFile final : public SftpFile {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  // A read at or past the end succeeds with read set to 0; EINTR is retried.
  FsStatus ReadAt(uint64_t offset, std::span<char> buffer, std::size_t& read) override {
    ssize_t n = 0;
    do n = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    while (n < 0 && errno == EINTR);
    if (n < 0) return fromErrno(errno);
    read = static_cast<std::size_t>(n);
    return {};
  }

  // Loops until every byte is written at offset plus what is already done; a write of zero bytes
  // is reported as EIO.
  FsStatus WriteAt(uint64_t offset, std::string_view data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fromErrno(n < 0 ? errno : EIO);
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

  FsStatus Stat(sftp::Attributes& attrs) override { return statOf(fd_, attrs); }
  FsStatus SetAttributes(const sftp::Attributes& attrs) override { return applyAttributes(path_, fd_, attrs); }
  // fd_ becomes -1 even when close fails, so the destructor never closes it again.
  FsStatus Close() override { return checked(::close(std::exchange(fd_, -1))); }

 private:
  int fd_;
  std::string path_;
};

class PosixDirectory final : public SftpDirectory {
 public:
  PosixDirectory(DIR* dir, std::string path) : dir_(dir), path_(std::move(path)) {}
  ~PosixDirectory() override {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  PosixDirectory(const PosixDirectory&) = delete;
  PosixDirectory& operator=(const PosixDirectory&) = delete;

  // errno is cleared so that a null from readdir tells the end (success, entry untouched) apart
  // from an error. The . and .. entries are listed like any other.
  FsStatus Next(std::optional<FsEntry>& entry) override {
    for (;;) {
      errno = 0;
      const dirent* found = ::readdir(dir_);
      if (found == nullptr) return errno != 0 ? fromErrno(errno) : FsStatus{};
      // With AT_SYMLINK_NOFOLLOW, a symlink is described as the link and not its target, looked up
      // relative to the open directory.
      struct stat st {};
      // An entry gone since it was listed, or unreadable, is left out.
      if (::fstatat(::dirfd(dir_), found->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      entry = FsEntry{.name = found->d_name,
                      .attrs = attributesOf(st),
                      .links = static_cast<uint32_t>(st.st_nlink),
                      .owner = accountName(st.st_uid),
                      .group = groupName(st.st_gid)};
      return {};
    }
  }

  FsStatus Stat(sftp::Attributes& attrs) override { return statOf(::dirfd(dir_), attrs); }
  // dirfd gives applyAttributes a descriptor, so path_ is not used for directories.
  FsStatus SetAttributes(const sftp::Attributes& attrs) override {
    return applyAttributes(path_, ::dirfd(dir_), attrs);
  }
  // dir_ becomes null even when closedir fails, so the destructor does not close it twice.
  FsStatus Close() override { return checked(::closedir(std::exchange(dir_, nullptr))); }

 private:
  DIR* dir_;
  std::string path_;
};

class PosixFileSystem final : public SftpFileSystem {
 public:
  explicit PosixFileSystem(std::string root) : root_(std::move(root)) {}

  const std::string& Root() const override { return root_; }

  // permissions are passed to open unmasked and only matter when the file is created.
  FsStatus Open(const std::string& clientPath, uint32_t flags, uint32_t permissions,
                std::unique_ptr<SftpFile>& file) override {
    std::string target = path(clientPath);
    // Not blocking on the open itself: a FIFO without a writer would hold the connection.
    const int fd = ::open(target.c_str(), openFlags(flags) | O_NONBLOCK, permissions);
    if (fd < 0) return fromErrno(errno);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // O_NONBLOCK is cleared once open returns, so later preads and pwrites block normally.
    file = std::make_unique<PosixFile>(fd, std::move(target));
    return {};
  }

  FsStatus OpenDirectory(const std::string& clientPath, std::unique_ptr<SftpDirectory>& directory) override {
    std::string target = path(clientPath);
    DIR* dir = ::opendir(target.c_str());
    if (dir == nullptr) return fromErrno(errno);
    directory = std::make_unique<PosixDirectory>(dir, std::move(target));
    return {};
  }

  FsStatus Stat(const std::string& clientPath, bool follow, sftp::Attributes& attrs) override {
    struct stat st {};
    const std::string target = path(clientPath);
    if ((follow ? ::stat(target.c_str(), &st) : ::lstat(target.c_str(), &st)) != 0) return fromErrno(errno);
    attrs = attributesOf(st);
    return {};
  }

  FsStatus SetAttributes(const std::string& clientPath, const sftp::Attributes& attrs) override {
    return applyAttributes(path(clientPath), -1, attrs);
  }
  FsStatus Remove(const std::string& clientPath) override { return checked(::unlink(path(clientPath).c_str())); }
  FsStatus MakeDirectory(const std::string& clientPath, uint32_t permissions) override {
    return checked(::mkdir(path(clientPath).c_str(), permissions));
  }
  FsStatus RemoveDirectory(const std::string& clientPath) override {
    return checked(::rmdir(path(clientPath).c_str()));
  }
  FsStatus Rename(const std::string& from, const std::string& to) override {
    return checked(::rename(path(from).c_str(), path(to).c_str()));
  }

  // Always succeeds. A resolvable path gets its canonical absolute form, with symlinks, . and ..
  // resolved; any other path keeps its joined text.
  FsStatus RealPath(const std::string& clientPath, std::string& resolved) override {
    resolved = path(clientPath);
    if (char* real = ::realpath(resolved.c_str(), nullptr); real != nullptr) {
      resolved = real;
      ::free(real);  // NOLINT(cppcoreguidelines-no-malloc): realpath's own allocation
    }
    // A path that does not exist (yet) is named by its text alone, as clients expect.
    return {};
  }

  FsStatus ReadLink(const std::string& clientPath, std::string& target) override {
    // readlink does not NUL-terminate, so only n bytes are taken; a target longer than PATH_MAX
    // comes back cut to PATH_MAX bytes.
    std::array<char, PATH_MAX> text{};
    const ssize_t n = ::readlink(path(clientPath).c_str(), text.data(), text.size());
    if (n < 0) return fromErrno(errno);
    target.assign(text.data(), static_cast<std::size_t>(n));
    return {};
  }

  // target is stored as given, not joined with the root; only linkPath is joined.
  FsStatus MakeLink(const std::string& target, const std::string& linkPath) override {
    return checked(::symlink(target.c_str(), path(linkPath).c_str()));
  }

 private:
  // Every client path goes through sftp::JoinPath with the root before any system call.
  std::string path(const std::string& clientPath) const { return sftp::JoinPath(root_, clientPath); }

  std::string root_;
};

}  // namespace

std::unique_ptr<SftpFileSystem> NewSftpFileSystem(std::string root) {
  return std::make_unique<PosixFileSystem>(std::move(root));
}

}  // namespace corvane::ssh
