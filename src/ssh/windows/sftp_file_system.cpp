// The SFTP server's file calls on Windows' wide API, in the path forms SFTP clients know
// from Windows servers (sftp_windows_paths.h). "/" lists the drives, so that a client can
// move from one drive to another as it would on OpenSSH for Windows. Windows has no uid:
// attributes carry none, and listings show "-" as owner and group. Symbolic links are
// neither read nor made.
#include <windows.h>

#include <array>
#include <utility>

#include "platform/windows/owned_handle.h"
#include "platform/windows/wide_text.h"
#include "ssh/sftp_file_system.h"
#include "ssh/sftp_windows_paths.h"

namespace corvane::ssh {

using platform::OwnedHandle;
using sftp::Status;
using sftp::WindowsTarget;

namespace {

// Other openers may read, write, delete or rename a file while this code holds it open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The largest single ReadFile or WriteFile here; the SFTP limits keep requests below it.
constexpr std::size_t kMaxTransfer = 1U << 30;

// Fetches the system text for error into 512 wide characters and strips trailing CR, LF, spaces
// and dots, so a text ending in ".\r\n" loses those three characters. When no text exists, error
// 1234 becomes "error 1234".
std::string systemMessage(DWORD error) {
  std::array<wchar_t, 512> text{};
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text.data(),
                             static_cast<DWORD>(text.size()), nullptr);
  while (n > 0 && (text[n - 1] == L'\r' || text[n - 1] == L'\n' || text[n - 1] == L' ' || text[n - 1] == L'.')) --n;
  if (n == 0) return "error " + std::to_string(error);
  return platform::Narrow(std::wstring_view(text.data(), n));
}

// Only the listed codes get a specific SFTP status; every other code is a generic Failure. The
// message is always the system text. ERROR_DIRECTORY, a name that is not a directory, is reported
// as NoSuchFile.
FsStatus fromError(DWORD error) {
  Status status = Status::Failure;
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_DIRECTORY:
      status = Status::NoSuchFile;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_PRIVILEGE_NOT_HELD:
      status = Status::PermissionDenied;
      break;
    default:
      break;
  }
  return {.status = status, .message = systemMessage(error)};
}

FsStatus lastError() { return fromError(::GetLastError()); }
// Like lastError, this must wrap the failing call directly so that GetLastError still holds its
// code.
FsStatus checked(BOOL result) { return result != FALSE ? FsStatus{} : lastError(); }

// Joins the two 32-bit halves into one 64-bit tick count.
uint64_t ticksOf(const FILETIME& time) { return (uint64_t{time.dwHighDateTime} << 32U) | time.dwLowDateTime; }

// The inverse split: the low 32 bits go into dwLowDateTime and the high 32 bits into
// dwHighDateTime.
FILETIME fileTimeOf(uint32_t seconds) {
  const uint64_t ticks = sftp::FileTimeOfUnixTime(seconds);
  return {.dwLowDateTime = static_cast<DWORD>(ticks), .dwHighDateTime = static_cast<DWORD>(ticks >> 32U)};
}

// What both BY_HANDLE_FILE_INFORMATION and WIN32_FIND_DATAW hold.
template <class Info>
sftp::Attributes attributesOf(const Info& info) {
  // The size is also rebuilt from two halves; high 1 and low 0 give 4294967296 bytes.
  return {.size = (uint64_t{info.nFileSizeHigh} << 32U) | info.nFileSizeLow,
          .permissions = sftp::WindowsMode((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                                           (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0),
          .atime = sftp::UnixTimeOfFileTime(ticksOf(info.ftLastAccessTime)),
          .mtime = sftp::UnixTimeOfFileTime(ticksOf(info.ftLastWriteTime))};
}

// A directory without the read-only bit, and with no size or times.
sftp::Attributes driveListAttributes() { return {.permissions = sftp::WindowsMode(true, false)}; }

FsStatus driveListUnchangeable() {
  return {.status = Status::PermissionDenied, .message = "the list of drives cannot be changed"};
}

FsStatus statOf(HANDLE handle, sftp::Attributes& attrs) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(handle, &info) == FALSE) return lastError();
  attrs = attributesOf(info);
  return {};
}

// Opens path for its attributes (a directory too), the link itself unless follow.
OwnedHandle openForAttributes(const std::wstring& path, DWORD access, bool follow = true) {
  // FILE_FLAG_BACKUP_SEMANTICS is needed to get a handle to a directory at all;
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link instead of its target.
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  return OwnedHandle(::CreateFileW(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
}

// SetEndOfFile cuts or extends the file at the pointer just placed. WindowsFile's reads and writes
// pass explicit offsets, so moving the pointer does not disturb them.
FsStatus truncateTo(HANDLE handle, uint64_t size) {
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(size);
  if (::SetFilePointerEx(handle, at, nullptr, FILE_BEGIN) == FALSE) return lastError();
  return checked(::SetEndOfFile(handle));
}

// Applies the attributes a client set: the size (on written, a handle open for writing,
// else the file opened for it), read-only from the owner's write bit (files only: on a
// directory Windows gives the attribute another meaning), and the times. Windows has no
// uid or gid to change.
FsStatus applyAttributes(const std::wstring& path, HANDLE written, const sftp::Attributes& a) {
  // The path is opened for writing only when no writable handle was passed in; that temporary
  // handle closes when the branch ends.
  if (a.size) {
    OwnedHandle opened;
    if (written == nullptr) {
      opened = OwnedHandle(::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
      if (!opened) return lastError();
    }
    const FsStatus status = truncateTo(written != nullptr ? written : opened.Get(), *a.size);
    if (!status.ok()) return status;
  }
  if (a.permissions) {
    const DWORD current = ::GetFileAttributesW(path.c_str());
    if (current == INVALID_FILE_ATTRIBUTES) return lastError();
    if ((current & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      // The owner's write bit decides the attribute: mode 0644 has 0200 set and clears read-only,
      // while 0444 sets it. A file whose only attribute was read-only ends with 0, which is
      // replaced by FILE_ATTRIBUTE_NORMAL, and nothing is written when the value is unchanged.
      DWORD wanted =
          (*a.permissions & 0200U) != 0 ? current & ~DWORD{FILE_ATTRIBUTE_READONLY} : current | FILE_ATTRIBUTE_READONLY;
      if (wanted == 0) wanted = FILE_ATTRIBUTE_NORMAL;
      if (wanted != current && ::SetFileAttributesW(path.c_str(), wanted) == FALSE) return lastError();
    }
  }
  // Times are set only when the client sent both; passing null for the creation time leaves it as
  // it is.
  if (a.atime && a.mtime) {
    const OwnedHandle handle = openForAttributes(path, FILE_WRITE_ATTRIBUTES);
    if (!handle) return lastError();
    const FILETIME access = fileTimeOf(*a.atime);
    const FILETIME write = fileTimeOf(*a.mtime);
    if (::SetFileTime(handle.Get(), nullptr, &access, &write) == FALSE) return lastError();
  }
  return {};
}

// A listing's entry; find data carries no link count.
FsEntry listed(std::string name, const sftp::Attributes& attrs) {
  // Owner and group are "-" because Windows has no uid or gid to show.
  return {.name = std::move(name), .attrs = attrs, .links = 1, .owner = "-", .group = "-"};
}

// Reads and writes carry their own offset in an OVERLAPPED, so the handle keeps no position
// between requests. In append mode every write goes to the end of the file. writable_ records
// whether the handle was opened for writing, so that SetAttributes can truncate through it.
class WindowsFile final : public SftpFile {
 public:
  WindowsFile(OwnedHandle handle, std::wstring path, bool append, bool writable)
      : handle_(std::move(handle)), path_(std::move(path)), append_(append), writable_(writable) {}

  FsStatus ReadAt(uint64_t offset, std::span<char> buffer, std::size_t& read) override {
    OVERLAPPED at = overlappedAt(offset);
    DWORD n = 0;
    // The length is capped at kMaxTransfer so that the DWORD cast cannot cut it short.
    if (::ReadFile(handle_.Get(), buffer.data(), static_cast<DWORD>(std::min(buffer.size(), kMaxTransfer)), &n, &at) ==
        FALSE) {
      const DWORD error = ::GetLastError();
      // Reading at or past the end fails with ERROR_HANDLE_EOF; this is reported as success with 0
      // bytes read.
      if (error != ERROR_HANDLE_EOF) return fromError(error);
      n = 0;
    }
    read = n;
    return {};
  }

  FsStatus WriteAt(uint64_t offset, std::string_view data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      // All ones is Windows' "at the end of the file".
      OVERLAPPED at = append_ ? overlappedAt(~uint64_t{0}) : overlappedAt(offset + done);
      DWORD n = 0;
      const auto chunk = static_cast<DWORD>(std::min(data.size() - done, kMaxTransfer));
      if (::WriteFile(handle_.Get(), data.data() + done, chunk, &n, &at) == FALSE) return lastError();
      // A zero-byte write would loop forever, so it is reported as a write fault.
      if (n == 0) return fromError(ERROR_WRITE_FAULT);
      done += n;
    }
    return {};
  }

  FsStatus Stat(sftp::Attributes& attrs) override { return statOf(handle_.Get(), attrs); }
  FsStatus SetAttributes(const sftp::Attributes& attrs) override {
    // The handle is used for truncation only if it was opened with write access; otherwise
    // applyAttributes opens the path itself.
    return applyAttributes(path_, writable_ ? handle_.Get() : nullptr, attrs);
  }
  // Release leaves handle_ empty so that it is not closed a second time; the result of CloseHandle
  // is returned to the client.
  FsStatus Close() override { return checked(::CloseHandle(handle_.Release())); }

 private:
  // Splits the 64-bit offset into the two DWORD halves; all ones gives 0xFFFFFFFF in both.
  static OVERLAPPED overlappedAt(uint64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32U);
    return at;
  }

  OwnedHandle handle_;
  std::wstring path_;
  bool append_;
  bool writable_;
};

// pending_ marks that the first entry, already returned by FindFirstFileW, has not yet been handed
// out. Entries pass through in the order Windows returns them, including any "." and "..".
class WindowsDirectory final : public SftpDirectory {
 public:
  // find and first are FindFirstFileW's answer; no handle for an empty listing.
  WindowsDirectory(std::wstring path, HANDLE find, const WIN32_FIND_DATAW& first)
      : path_(std::move(path)), find_(find), pending_(find != INVALID_HANDLE_VALUE), data_(first) {}
  ~WindowsDirectory() override {
    if (find_ != INVALID_HANDLE_VALUE) ::FindClose(find_);
  }
  WindowsDirectory(const WindowsDirectory&) = delete;
  WindowsDirectory& operator=(const WindowsDirectory&) = delete;

  // At the end of the listing this returns success without setting entry. An empty listing has no
  // find handle and ends on the first call.
  FsStatus Next(std::optional<FsEntry>& entry) override {
    if (!pending_) {
      if (find_ == INVALID_HANDLE_VALUE) return {};
      if (::FindNextFileW(find_, &data_) == FALSE) {
        const DWORD error = ::GetLastError();
        return error == ERROR_NO_MORE_FILES ? FsStatus{} : fromError(error);
      }
    }
    pending_ = false;
    entry = listed(platform::Narrow(data_.cFileName), attributesOf(data_));
    return {};
  }

  // The stored path is reopened, so the directory's current attributes are read rather than the
  // state at the time of listing.
  FsStatus Stat(sftp::Attributes& attrs) override {
    const OwnedHandle handle = openForAttributes(path_, FILE_READ_ATTRIBUTES);
    return handle ? statOf(handle.Get(), attrs) : lastError();
  }
  FsStatus SetAttributes(const sftp::Attributes& attrs) override { return applyAttributes(path_, nullptr, attrs); }
  // exchange leaves INVALID_HANDLE_VALUE behind, so the destructor and any later Close do nothing.
  FsStatus Close() override {
    return find_ == INVALID_HANDLE_VALUE ? FsStatus{}
                                         : checked(::FindClose(std::exchange(find_, INVALID_HANDLE_VALUE)));
  }

 private:
  std::wstring path_;
  HANDLE find_;
  bool pending_;
  WIN32_FIND_DATAW data_;
};

// "/": the drives, as directories named "C:" and so on.
class DriveList final : public SftpDirectory {
 public:
  // A bitmask with bit 0 for A:, bit 2 for C:, and so on, read once when the listing starts.
  DriveList() : drives_(::GetLogicalDrives()) {}

  FsStatus Next(std::optional<FsEntry>& entry) override {
    while (next_ < 26 && (drives_ & (1U << next_)) == 0) ++next_;
    if (next_ >= 26) return {};
    const std::string name = {static_cast<char>('A' + next_++), ':'};
    entry = listed(name, driveListAttributes());
    return {};
  }
  FsStatus Stat(sftp::Attributes& attrs) override {
    attrs = driveListAttributes();
    return {};
  }
  FsStatus SetAttributes(const sftp::Attributes&) override { return driveListUnchangeable(); }
  FsStatus Close() override { return {}; }

 private:
  DWORD drives_;
  unsigned next_ = 0;
};

class WindowsFileSystem final : public SftpFileSystem {
 public:
  // clientRoot_ is the client form of root_, computed once and used in every path resolution.
  explicit WindowsFileSystem(std::string root)
      : root_(std::move(root)), clientRoot_(sftp::ClientFormOfWindowsPath(root_)) {}

  const std::string& Root() const override { return root_; }

  // The mode argument is ignored. Reading is granted when asked for or when writing is not, so
  // flags with neither bit still open for reading. Dispositions: create with exclusive gives
  // CREATE_NEW, create with truncate gives CREATE_ALWAYS, create alone gives OPEN_ALWAYS, truncate
  // alone gives TRUNCATE_EXISTING, and neither gives OPEN_EXISTING.
  FsStatus Open(const std::string& clientPath, uint32_t flags, uint32_t, std::unique_ptr<SftpFile>& file) override {
    std::wstring path;
    if (FsStatus status = native(clientPath, path); !status.ok()) return status;
    const bool write = (flags & sftp::kOpenWrite) != 0;
    const DWORD access = ((flags & sftp::kOpenRead) != 0 || !write ? GENERIC_READ : 0) | (write ? GENERIC_WRITE : 0);
    const bool create = (flags & sftp::kOpenCreate) != 0;
    const bool truncate = (flags & sftp::kOpenTruncate) != 0;
    DWORD disposition = truncate ? TRUNCATE_EXISTING : OPEN_EXISTING;
    if (create) disposition = (flags & sftp::kOpenExclusive) != 0 ? CREATE_NEW : truncate ? CREATE_ALWAYS : OPEN_ALWAYS;
    OwnedHandle handle(
        ::CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle) return lastError();
    file = std::make_unique<WindowsFile>(std::move(handle), std::move(path), (flags & sftp::kOpenAppend) != 0, write);
    return {};
  }

  FsStatus OpenDirectory(const std::string& clientPath, std::unique_ptr<SftpDirectory>& directory) override {
    if (isDriveList(clientPath)) {
      directory = std::make_unique<DriveList>();
      return {};
    }
    std::wstring path;
    if (FsStatus status = native(clientPath, path); !status.ok()) return status;
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return lastError();
    // The directory check comes first so that a file gets a clear status instead of an empty or
    // odd listing.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return fromError(ERROR_DIRECTORY);
    std::wstring pattern = path;
    if (pattern.back() != L'\\') pattern.push_back(L'\\');
    pattern.push_back(L'*');
    WIN32_FIND_DATAW first{};
    const HANDLE find = ::FindFirstFileW(pattern.c_str(), &first);
    // A drive's root with nothing on it has no entries at all.
    if (find == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_NOT_FOUND) return lastError();
    // find may be INVALID_HANDLE_VALUE here; WindowsDirectory then treats the listing as empty.
    directory = std::make_unique<WindowsDirectory>(std::move(path), find, first);
    return {};
  }

  FsStatus Stat(const std::string& clientPath, bool follow, sftp::Attributes& attrs) override {
    if (isDriveList(clientPath)) {
      attrs = driveListAttributes();
      return {};
    }
    std::wstring path;
    if (FsStatus status = native(clientPath, path); !status.ok()) return status;
    // When follow is false, a link's own attributes are read instead of its target's.
    const OwnedHandle handle = openForAttributes(path, FILE_READ_ATTRIBUTES, follow);
    return handle ? statOf(handle.Get(), attrs) : lastError();
  }

  FsStatus SetAttributes(const std::string& clientPath, const sftp::Attributes& attrs) override {
    std::wstring path;
    if (FsStatus status = native(clientPath, path); !status.ok()) return status;
    return applyAttributes(path, nullptr, attrs);
  }

  FsStatus Remove(const std::string& clientPath) override {
    std::wstring path;
    if (FsStatus status = native(clientPath, path); !status.ok()) return status;
    return checked(::DeleteFileW(path.c_str()));
  }

  // The client's mode is ignored; the directory gets Windows' default security.
  FsStatus MakeDirectory(const std::string& clientPath, uint32_t) override {
    std::wstring path;
    if (FsStatus status = native(clientPath, path); !status.ok()) return status;
    return checked(::CreateDirectoryW(path.c_str(), nullptr));
  }

  FsStatus RemoveDirectory(const std::string& clientPath) override {
    std::wstring path;
    if (FsStatus status = native(clientPath, path); !status.ok()) return status;
    return checked(::RemoveDirectoryW(path.c_str()));
  }

  FsStatus Rename(const std::string& from, const std::string& to) override {
    std::wstring source;
    std::wstring target;
    if (FsStatus status = native(from, source); !status.ok()) return status;
    if (FsStatus status = native(to, target); !status.ok()) return status;
    // An existing target is replaced rather than reported as a conflict.
    return checked(::MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING));
  }

  FsStatus RealPath(const std::string& clientPath, std::string& resolved) override {
    if (isDriveList(clientPath)) {
      resolved = "/";
      return {};
    }
    std::wstring path;
    if (FsStatus status = native(clientPath, path); !status.ok()) return status;
    // GetFullPathNameW returns the needed size including the terminating null when the buffer is
    // too small, and the length without it on success. A 300-character result first returns 301;
    // the buffer grows to 301, the retry returns 300, and the string is trimmed to 300. The path
    // is resolved by its text alone, not by following links.
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
      const DWORD n = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
      if (n == 0) return lastError();
      if (n < full.size()) {
        full.resize(n);
        break;
      }
      full.resize(n);
    }
    resolved = sftp::ClientFormOfWindowsPath(platform::Narrow(full));
    return {};
  }

  FsStatus ReadLink(const std::string&, std::string&) override { return noLinks(); }
  FsStatus MakeLink(const std::string&, const std::string&) override { return noLinks(); }

 private:
  static FsStatus noLinks() {
    return {.status = Status::OpUnsupported, .message = "symbolic links are not supported on this platform"};
  }

  bool isDriveList(const std::string& clientPath) const {
    return sftp::ResolveWindowsClientPath(clientRoot_, clientPath).kind == WindowsTarget::Kind::Drives;
  }

  // The wide path a client path names; a failure for "/" and for paths on no drive.
  FsStatus native(const std::string& clientPath, std::wstring& path) const {
    const WindowsTarget target = sftp::ResolveWindowsClientPath(clientRoot_, clientPath);
    if (target.kind == WindowsTarget::Kind::Drives) return driveListUnchangeable();
    if (target.kind == WindowsTarget::Kind::Outside) return {.status = Status::NoSuchFile, .message = "No such file"};
    Result<std::wstring> wide = platform::Widen(target.path);
    // A client path that cannot be widened is reported as a missing file.
    if (!wide.ok()) return {.status = Status::NoSuchFile, .message = "the path is not UTF-8"};
    path = std::move(*wide);
    return {};
  }

  std::string root_;
  std::string clientRoot_;
};

}  // namespace

// The root is given in Windows form; WindowsFileSystem derives the client form of it.
std::unique_ptr<SftpFileSystem> NewSftpFileSystem(std::string root) {
  return std::make_unique<WindowsFileSystem>(std::move(root));
}

}  // namespace corvane::ssh
