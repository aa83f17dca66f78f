/*
 * Serves SFTP version 3 requests on POSIX by calling the file system directly. Feed takes raw
 * bytes from the connection, lets framer_ cut them into packets and insists on an Init first. It
 * then hands each decoded request to serve, which either writes a read's data straight into the
 * reply buffer or appends the single reply that answer builds. Open files and directories live in
 * handles_ under decimal names from nextHandle_, from open or opendir until close or the
 * destructor.
 */
#include "ssh/sftp_server.h"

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
#include <ctime>
#include <vector>

namespace corvane::ssh {

using sftp::Status;

namespace {

// Uses the same mapping as the file-system layer: ENOENT and ENOTDIR give NoSuchFile, EACCES and
// EPERM give PermissionDenied, and anything else gives Failure. The result is encoded as a status
// reply for id.
std::string statusFromErrno(uint32_t id, int err) {
  Status status = Status::Failure;
  if (err == ENOENT || err == ENOTDIR) status = Status::NoSuchFile;
  if (err == EACCES || err == EPERM) status = Status::PermissionDenied;
  return sftp::EncodeStatus(id, status, std::strerror(err));
}

std::string ok(uint32_t id) { return sftp::EncodeStatus(id, Status::Ok, "Success"); }

// Times are cut to 32 bits, and permissions keep the file type bits.
sftp::Attributes attributesOf(const struct stat& st) {
  return {.size = static_cast<uint64_t>(st.st_size),
          .uid = st.st_uid,
          .gid = st.st_gid,
          .permissions = st.st_mode,
          .atime = static_cast<uint32_t>(st.st_atime),
          .mtime = static_cast<uint32_t>(st.st_mtime)};
}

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

// The current year in UTC, given to LongName for each listed entry.
int currentYear() {
  const std::time_t now = std::time(nullptr);
  std::tm when{};
  ::gmtime_r(&now, &when);
  return when.tm_year + 1900;
}

// The long name comes from sftp::LongName, which gets the link count, the owner and group names
// and the current year.
sftp::NameEntry listed(std::string name, const struct stat& st) {
  sftp::NameEntry entry{.name = std::move(name), .attrs = attributesOf(st)};
  entry.longName = sftp::LongName(entry, static_cast<uint32_t>(st.st_nlink), accountName(st.st_uid),
                                  groupName(st.st_gid), currentYear());
  return entry;
}

// Uses the same translation as the file-system layer; with no read or write flag, the file opens
// read-only.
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
int applyAttributes(const std::string& path, int fd, const sftp::Attributes& a) {
  if (a.size && (fd >= 0 ? ::ftruncate(fd, static_cast<off_t>(*a.size))
                         : ::truncate(path.c_str(), static_cast<off_t>(*a.size))) != 0) {
    return errno;
  }
  if (a.permissions &&
      (fd >= 0 ? ::fchmod(fd, *a.permissions & 07777) : ::chmod(path.c_str(), *a.permissions & 07777)) != 0) {
    return errno;
  }
  if (a.atime && a.mtime) {
    const std::array<timespec, 2> times = {timespec{.tv_sec = *a.atime, .tv_nsec = 0},
                                           timespec{.tv_sec = *a.mtime, .tv_nsec = 0}};
    if ((fd >= 0 ? ::futimens(fd, times.data()) : ::utimensat(AT_FDCWD, path.c_str(), times.data(), 0)) != 0) {
      return errno;
    }
  }
  if (a.uid && a.gid && (fd >= 0 ? ::fchown(fd, *a.uid, *a.gid) : ::chown(path.c_str(), *a.uid, *a.gid)) != 0) {
    return errno;
  }
  return 0;
}

}  // namespace

// Closes every handle still open; each holds either a file descriptor or a directory stream.
SftpServer::~SftpServer() {
  for (auto& [name, handle] : handles_) {
    if (handle.fd >= 0) ::close(handle.fd);
    if (handle.dir != nullptr) ::closedir(handle.dir);
  }
}

// framer_ keeps partial packets between calls, so bytes may arrive split anywhere. Each complete
// packet is answered before more are taken, and NeedMore ends the call with everything so far in
// replies; TooLong ends it with an error.
Error SftpServer::Feed(std::span<const uint8_t> bytes, sftp::ReplyBuffer& replies) {
  framer_.Append(bytes);
  std::string body;
  for (;;) {
    switch (framer_.Take(body)) {
      case sftp::PacketFramer::Next::NeedMore:
        return {};
      case sftp::PacketFramer::Next::TooLong:
        return Error::New("SFTP packet longer than the limit");
      case sftp::PacketFramer::Next::Packet:
        break;
    }
    const sftp::Decoded decoded =
        sftp::DecodeRequest(std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    // The first packet must decode as Init, and it is answered with version 3 whatever version the
    // client offered.
    if (!initialised_) {
      if (!decoded.request || decoded.request->type != sftp::Type::Init) {
        return Error::New("SFTP request before the version exchange");
      }
      initialised_ = true;
      replies.Append(sftp::EncodeVersion(3));
      continue;
    }
    if (decoded.request) {
      serve(*decoded.request, replies);
    } else if (decoded.malformedId) {
      replies.Append(sftp::EncodeStatus(*decoded.malformedId, Status::BadMessage, "malformed request"));
    }
    // A body too short to hold even an id cannot be answered; it is dropped.
  }
}

void SftpServer::serve(const sftp::Request& r, sftp::ReplyBuffer& replies) {
  // Read is handled apart because it writes its data into replies in place rather than returning a
  // string.
  if (r.type == sftp::Type::Read) {
    read(r, replies);
  } else {
    replies.Append(answer(r));
  }
}

std::string SftpServer::answer(const sftp::Request& r) {
  switch (r.type) {
    case sftp::Type::Open:
      return open(r);
    case sftp::Type::Close:
      return close(r);
    case sftp::Type::Write:
      return write(r);
    case sftp::Type::Stat:
      return stat(r, true);
    case sftp::Type::Lstat:
      return stat(r, false);
    case sftp::Type::Fstat:
      return fstat(r);
    case sftp::Type::Setstat:
      return setstat(r);
    case sftp::Type::Fsetstat:
      return fsetstat(r);
    case sftp::Type::Opendir:
      return opendir(r);
    case sftp::Type::Readdir:
      return readdir(r);
    case sftp::Type::Remove:
      return ::unlink(path(r.path).c_str()) == 0 ? ok(r.id) : statusFromErrno(r.id, errno);
    case sftp::Type::Mkdir:
      // Without permissions from the client, a directory asks for 0777; only the 07777 bits are
      // passed.
      return ::mkdir(path(r.path).c_str(), r.attrs.permissions.value_or(0777) & 07777) == 0
                 ? ok(r.id)
                 : statusFromErrno(r.id, errno);
    case sftp::Type::Rmdir:
      return ::rmdir(path(r.path).c_str()) == 0 ? ok(r.id) : statusFromErrno(r.id, errno);
    case sftp::Type::Realpath:
      return realpath(r);
    case sftp::Type::Rename:
      return ::rename(path(r.path).c_str(), path(r.target).c_str()) == 0 ? ok(r.id) : statusFromErrno(r.id, errno);
    case sftp::Type::Readlink:
      return readlink(r);
    case sftp::Type::Symlink:
      // OpenSSH's order, which every common client follows: the link's target first,
      // then the path of the link to create. The target is stored as sent.
      return ::symlink(r.path.c_str(), path(r.target).c_str()) == 0 ? ok(r.id) : statusFromErrno(r.id, errno);
    default:
      return sftp::EncodeStatus(r.id, Status::OpUnsupported, "operation not supported");
  }
}

SftpServer::OpenHandle* SftpServer::find(const std::string& handle) {
  const auto it = handles_.find(handle);
  return it == handles_.end() ? nullptr : &it->second;
}

// Names come from a counter that only increases, so a closed handle's name is not handed out
// again.
std::string SftpServer::addHandle(OpenHandle handle, uint32_t id) {
  std::string name = std::to_string(nextHandle_++);
  handles_.emplace(name, std::move(handle));
  return sftp::EncodeHandle(id, name);
}

std::string SftpServer::open(const sftp::Request& r) {
  // Open and opendir both refuse once kMaxOpenHandles handles are open.
  if (handles_.size() >= sftp::kMaxOpenHandles)
    return sftp::EncodeStatus(r.id, Status::Failure, "too many open handles");
  // Without permissions from the client, a new file asks for 0666, and only the 07777 bits are
  // passed. O_NONBLOCK is cleared after the open so reads and writes block normally.
  const std::string target = path(r.path);
  // Not blocking on the open itself: a FIFO without a writer would hold the connection.
  const int fd =
      ::open(target.c_str(), openFlags(r.openFlags) | O_NONBLOCK, r.attrs.permissions.value_or(0666) & 07777);
  if (fd < 0) return statusFromErrno(r.id, errno);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return addHandle({.fd = fd, .path = target}, r.id);
}

// The handle is erased even when closing fails, and that failure is still reported.
std::string SftpServer::close(const sftp::Request& r) {
  const auto it = handles_.find(r.handle);
  if (it == handles_.end()) return sftp::EncodeStatus(r.id, Status::Failure, "invalid handle");
  int result = 0;
  if (it->second.fd >= 0) result = ::close(it->second.fd);
  if (it->second.dir != nullptr) result = ::closedir(it->second.dir);
  const int err = errno;
  handles_.erase(it);
  return result == 0 ? ok(r.id) : statusFromErrno(r.id, err);
}

void SftpServer::read(const sftp::Request& r, sftp::ReplyBuffer& replies) {
  OpenHandle* handle = find(r.handle);
  if (handle == nullptr || handle->fd < 0) {
    replies.Append(sftp::EncodeStatus(r.id, Status::Failure, "invalid handle"));
    return;
  }
  // An offset beyond the range of off_t is treated as end of file rather than passed to pread.
  if (r.offset > static_cast<uint64_t>(LLONG_MAX)) {
    replies.Append(sftp::EncodeStatus(r.id, Status::Eof, "End of file"));
    return;
  }
  // Space for at most kMaxReadLength bytes is reserved in replies, and FinishData shrinks it to
  // what pread gave. For example, a request at the file's end reads 0, so DropData removes the
  // reservation and an Eof status takes its place.
  const std::span<char> data = replies.StartData(r.id, std::min(r.length, sftp::kMaxReadLength));
  ssize_t n = 0;
  do n = ::pread(handle->fd, data.data(), data.size(), static_cast<off_t>(r.offset));
  while (n < 0 && errno == EINTR);
  if (n > 0) {
    replies.FinishData(static_cast<std::size_t>(n));
    return;
  }
  // errno is saved before DropData, so the failure is reported as pread left it.
  const int err = errno;
  replies.DropData();
  replies.Append(n == 0 ? sftp::EncodeStatus(r.id, Status::Eof, "End of file") : statusFromErrno(r.id, err));
}

std::string SftpServer::write(const sftp::Request& r) {
  OpenHandle* handle = find(r.handle);
  if (handle == nullptr || handle->fd < 0) return sftp::EncodeStatus(r.id, Status::Failure, "invalid handle");
  // Unlike read, an offset beyond the range of off_t fails. The write loops until all data is
  // written, and a zero-byte write is reported as EIO.
  if (r.offset > static_cast<uint64_t>(LLONG_MAX)) return sftp::EncodeStatus(r.id, Status::Failure, "bad offset");
  std::size_t done = 0;
  while (done < r.data.size()) {
    const ssize_t n =
        ::pwrite(handle->fd, r.data.data() + done, r.data.size() - done, static_cast<off_t>(r.offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return statusFromErrno(r.id, n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  return ok(r.id);
}

std::string SftpServer::stat(const sftp::Request& r, bool follow) {
  struct stat st {};
  const std::string target = path(r.path);
  if ((follow ? ::stat(target.c_str(), &st) : ::lstat(target.c_str(), &st)) != 0) return statusFromErrno(r.id, errno);
  return sftp::EncodeAttrs(r.id, attributesOf(st));
}

std::string SftpServer::fstat(const sftp::Request& r) {
  // Works for both kinds of handle; a directory is described through dirfd.
  OpenHandle* handle = find(r.handle);
  if (handle == nullptr) return sftp::EncodeStatus(r.id, Status::Failure, "invalid handle");
  struct stat st {};
  const int result = handle->fd >= 0 ? ::fstat(handle->fd, &st) : ::fstat(::dirfd(handle->dir), &st);
  if (result != 0) return statusFromErrno(r.id, errno);
  return sftp::EncodeAttrs(r.id, attributesOf(st));
}

std::string SftpServer::setstat(const sftp::Request& r) {
  const int err = applyAttributes(path(r.path), -1, r.attrs);
  return err == 0 ? ok(r.id) : statusFromErrno(r.id, err);
}

std::string SftpServer::fsetstat(const sftp::Request& r) {
  OpenHandle* handle = find(r.handle);
  if (handle == nullptr) return sftp::EncodeStatus(r.id, Status::Failure, "invalid handle");
  // For a directory the descriptor comes from dirfd, so every step acts on the open handle.
  const int fd = handle->fd >= 0 ? handle->fd : ::dirfd(handle->dir);
  const int err = applyAttributes(handle->path, fd, r.attrs);
  return err == 0 ? ok(r.id) : statusFromErrno(r.id, err);
}

std::string SftpServer::opendir(const sftp::Request& r) {
  if (handles_.size() >= sftp::kMaxOpenHandles)
    return sftp::EncodeStatus(r.id, Status::Failure, "too many open handles");
  const std::string target = path(r.path);
  DIR* dir = ::opendir(target.c_str());
  if (dir == nullptr) return statusFromErrno(r.id, errno);
  return addHandle({.dir = dir, .path = target}, r.id);
}

std::string SftpServer::readdir(const sftp::Request& r) {
  OpenHandle* handle = find(r.handle);
  if (handle == nullptr || handle->dir == nullptr) return sftp::EncodeStatus(r.id, Status::Failure, "invalid handle");
  std::vector<sftp::NameEntry> entries;
  // Each reply carries at most kMaxNamesPerReply entries, and the stream keeps its position for
  // the next Readdir. A read error counts only when nothing was collected; otherwise the entries
  // so far are sent.
  while (entries.size() < sftp::kMaxNamesPerReply) {
    errno = 0;
    const dirent* entry = ::readdir(handle->dir);
    if (entry == nullptr) {
      if (errno != 0 && entries.empty()) return statusFromErrno(r.id, errno);
      break;
    }
    struct stat st {};
    // An entry gone since it was listed, or unreadable, is left out.
    if (::fstatat(::dirfd(handle->dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back(listed(entry->d_name, st));
  }
  // An empty batch, at the end of the listing, is answered with Eof, which tells the client to
  // stop.
  if (entries.empty()) return sftp::EncodeStatus(r.id, Status::Eof, "End of directory");
  return sftp::EncodeName(r.id, entries);
}

// Never fails. A path that resolves becomes its canonical absolute form, and the long name repeats
// the name.
std::string SftpServer::realpath(const sftp::Request& r) {
  std::string resolved = path(r.path);
  if (char* real = ::realpath(resolved.c_str(), nullptr); real != nullptr) {
    resolved = real;
    ::free(real);  // NOLINT(cppcoreguidelines-no-malloc): realpath's own allocation
  }
  // A path that does not exist (yet) is named by its text alone, as clients expect.
  const std::array<sftp::NameEntry, 1> entry = {sftp::NameEntry{.name = resolved, .longName = resolved}};
  return sftp::EncodeName(r.id, entry);
}

std::string SftpServer::readlink(const sftp::Request& r) {
  // readlink does not NUL-terminate, so exactly n bytes are used; a target longer than PATH_MAX is
  // cut.
  std::array<char, PATH_MAX> target{};
  const ssize_t n = ::readlink(path(r.path).c_str(), target.data(), target.size());
  if (n < 0) return statusFromErrno(r.id, errno);
  const std::string text(target.data(), static_cast<std::size_t>(n));
  const std::array<sftp::NameEntry, 1> entry = {sftp::NameEntry{.name = text, .longName = text}};
  return sftp::EncodeName(r.id, entry);
}

}  // namespace corvane::ssh
