/*
 * Carries out the file operations on Windows by calling Win32 on the native form of an FsPath,
 * while every error message names the path by its drive form. openForDetails opens an entry either
 * through its final link or as the link itself. StatPath, ReadLink, ResolveLinks and ResolveEntry
 * build on it, and the last two turn the open handle into a normalised path through finalPathName.
 * Attributes and reparse tags are reduced to WindowsAttributes and turned into a mode word by
 * WindowsModeWord, so listings and stats report the same type bits. File owns one handle, which
 * its destructor closes unless it was moved away.
 */
#include "fileserver/file_system.h"

#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <vector>

#include "fileserver/protocol.h"
#include "fileserver/windows_forms.h"
#include "platform/windows/owned_handle.h"
#include "platform/windows/wide_text.h"

namespace corvane::fileserver {

namespace {

using platform::OwnedHandle;

// Handles opened with this share mode do not stop other processes from reading, writing, deleting
// or renaming the entry while it is open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// UTF-16 units in the longest path Windows can name.
constexpr std::size_t kLongestPath = 32768;
// IO_REPARSE_TAG_AF_UNIX and IO_REPARSE_TAG_DEDUP; older SDK headers lack them.
constexpr DWORD kReparseTagUnixSocket = 0x80000023;
constexpr DWORD kReparseTagDedup = 0x80000013;

// The system's message for an error code, as Windows words it ("The system cannot find
// the file specified."), without the trailing line break.
std::string systemMessage(DWORD code) {
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text and store its address in
  // buffer. That is why buffer's address is passed, cast, and why the text is freed with
  // LocalFree.
  wchar_t* buffer = nullptr;
  const DWORD n =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // n counts UTF-16 units without the terminator. It is zero when the system has no message for
  // the code.
  std::string text = n == 0 ? "" : platform::Narrow(std::wstring_view(buffer, n));
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  // A code with no system text still yields something readable, for example "Windows error 1234".
  return text.empty() ? "Windows error " + std::to_string(code) : text;
}

// The default argument is evaluated at each call, so it holds the right code only when pathError
// directly follows the failing call. Callers that make other calls first save the code and pass
// it, as ReadDirectory and RemoveFile do.
Error pathError(std::string_view op, std::string_view path, DWORD code = ::GetLastError()) {
  return Errorf("{} {}: {}", op, path, systemMessage(code));
}

Error linkError(std::string_view op, std::string_view from, std::string_view to, DWORD code = ::GetLastError()) {
  return Errorf("{} {} {}: {}", op, from, to, systemMessage(code));
}

// The wide form of a native path; a path that is not UTF-8 cannot name a file.
Result<std::wstring> widePath(std::string_view op, const FsPath& path) {
  auto wide = platform::Widen(path.native);
  // The message shows the request's drive path, since the native form is what failed to convert.
  if (!wide) return Errorf("{} {}: {}", op, path.drive, wide.error().Text());
  return wide;
}

// An entry opened for its details only; follow: through a final link.
Result<OwnedHandle> openForDetails(std::string_view op, const FsPath& path, bool follow) {
  auto wide = widePath(op, path);
  if (!wide) return wide.error();
  // Backup semantics are needed to open directories at all. FILE_FLAG_OPEN_REPARSE_POINT opens a
  // link itself instead of where it leads.
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  // FILE_READ_ATTRIBUTES is enough for the details calls and for reading reparse data.
  OwnedHandle handle(
      ::CreateFileW(wide->c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
  if (!handle) return pathError(op, path.drive);
  return handle;
}

ReparseKind reparseKind(DWORD attributes, DWORD tag) {
  // Without the reparse attribute the tag is ignored, so a stale tag value cannot make a plain
  // entry look like a link.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return ReparseKind::kNone;
  switch (tag) {
    case kReparseTagSymlink:
      return ReparseKind::kSymlink;
    case kReparseTagUnixSocket:
      return ReparseKind::kUnixSocket;
    case kReparseTagDedup:
      return ReparseKind::kDeduplicated;
    default:
      return ReparseKind::kOther;
  }
}

WindowsFileType fileType(HANDLE handle) {
  // Any other answer, including disk and unknown, counts as an ordinary disk entry.
  switch (::GetFileType(handle)) {
    case FILE_TYPE_CHAR:
      return WindowsFileType::kCharacter;
    case FILE_TYPE_PIPE:
      return WindowsFileType::kPipe;
    default:
      return WindowsFileType::kDisk;
  }
}

uint64_t fileTimeTicks(const FILETIME& time) {
  // FILETIME splits one 64-bit count of 100-ns ticks since 1601 into two 32-bit halves.
  return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

uint64_t fileSize(DWORD high, DWORD low) { return (static_cast<uint64_t>(high) << 32) | low; }

}  // namespace

Result<FsInfo> StatPath(const FsPath& path, bool follow) {
  // The op word appears in error texts, so a followed stat and a link stat can be told apart.
  const std::string_view op = follow ? "stat" : "lstat";
  auto handle = openForDetails(op, path, follow);
  if (!handle) return handle.error();
  BY_HANDLE_FILE_INFORMATION details{};
  FILE_ATTRIBUTE_TAG_INFO tag{};
  // The tag query supplies the reparse tag, which BY_HANDLE_FILE_INFORMATION does not report.
  if (!::GetFileInformationByHandle(handle->Get(), &details) ||
      !::GetFileInformationByHandleEx(handle->Get(), FileAttributeTagInfo, &tag, sizeof tag)) {
    return pathError(op, path.drive);
  }
  const WindowsAttributes attributes{(details.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0,
                                     (details.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                                     reparseKind(tag.FileAttributes, tag.ReparseTag), fileType(handle->Get())};
  // The name comes from the request's drive path, not from where a followed link leads. A stat
  // through a link therefore shows the link's name with the target's details.
  return FsInfo{FinalElement(path.drive), static_cast<int64_t>(fileSize(details.nFileSizeHigh, details.nFileSizeLow)),
                WindowsModeWord(attributes), FromFileTime(fileTimeTicks(details.ftLastWriteTime))};
}

Result<FsInfo> StatTarget(const FsPath& path) { return StatPath(path, true); }

Result<std::vector<FsInfo>> ReadDirectory(const FsPath& dir) {
  // A native path that already ends in a backslash, such as a drive root, gets only "*" so no
  // doubled separator is produced.
  FsPath pattern{dir.drive, dir.native.ends_with('\\') ? dir.native + "*" : dir.native + "\\*"};
  auto wide = widePath("open", pattern);
  if (!wide) return wide.error();
  WIN32_FIND_DATAW entry{};
  // FindExInfoBasic skips the short 8.3 names, and the large-fetch flag asks for bigger batches
  // per call.
  HANDLE find = ::FindFirstFileExW(wide->c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    // A drive root with nothing on it has not even "." to report.
    if (code == ERROR_FILE_NOT_FOUND) return std::vector<FsInfo>{};
    return pathError("open", dir.drive, code);
  }
  std::vector<FsInfo> entries;
  while (true) {
    const std::string name = platform::Narrow(entry.cFileName);
    // The dot entries are left out, so only real children are returned.
    if (name != "." && name != "..") {
      // The entry as found, not followed: a link lists as a link.
      const WindowsAttributes attributes{(entry.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0,
                                         (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                                         reparseKind(entry.dwFileAttributes, entry.dwReserved0),
                                         WindowsFileType::kDisk};
      // Entries are described from the find data alone, with no handle opened. Their type is
      // therefore always disk, and devices or pipes are never detected here.
      entries.push_back(FsInfo{name, static_cast<int64_t>(fileSize(entry.nFileSizeHigh, entry.nFileSizeLow)),
                               WindowsModeWord(attributes), FromFileTime(fileTimeTicks(entry.ftLastWriteTime))});
    }
    if (!::FindNextFileW(find, &entry)) break;
  }
  // The code is saved before FindClose, which could overwrite the last error.
  const DWORD code = ::GetLastError();
  ::FindClose(find);
  // Only ERROR_NO_MORE_FILES marks a complete listing. Any other failure discards the entries
  // already collected.
  if (code != ERROR_NO_MORE_FILES) return pathError("readdirent", dir.drive, code);
  return entries;
}

Result<File> File::OpenForRead(const FsPath& path) {
  auto wide = widePath("open", path);
  if (!wide) return wide.error();
  // Backup semantics open directories too, so the caller can tell it was given one.
  HANDLE handle = ::CreateFileW(wide->c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return pathError("open", path.drive);
  return File(handle, path.drive);
}

// OPEN_ALWAYS creates a missing file or opens an existing one without emptying it. Any truncation
// is a separate step.
Result<File> File::OpenForWrite(const FsPath& path, bool truncate, uint32_t perm) {
  auto wide = widePath("open", path);
  if (!wide) return wide.error();
  // The owner-write bit is the only permission Windows keeps: without it the new file is
  // read-only.
  const DWORD attributes = (perm & 0200) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  // Attributes apply only to a file this call creates; an existing file keeps its own.
  HANDLE handle = ::CreateFileW(wide->c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                attributes, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return pathError("open", path.drive);
  // The File is built before truncation, so a failed SetEndOfFile still closes the handle through
  // the destructor.
  File file(handle, path.drive);
  // The pointer of a freshly opened handle is at 0, so SetEndOfFile there empties the file.
  if (truncate && !::SetEndOfFile(handle)) return pathError("open", path.drive);
  return file;
}

File::File(File&& other) noexcept : handle_(other.handle_), drive_(std::move(other.drive_)) {
  // Clearing the source handle means only one File closes it.
  other.handle_ = INVALID_HANDLE_VALUE;
}

File::~File() {
  if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
}

Result<bool> File::IsDirectory() const {
  BY_HANDLE_FILE_INFORMATION details{};
  if (!::GetFileInformationByHandle(handle_, &details)) return pathError("stat", drive_);
  return (details.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The offset always counts from the start of the file. A negative one fails with a "seek" error.
Error File::Seek(int64_t offset) {
  LARGE_INTEGER distance{};
  distance.QuadPart = offset;
  if (!::SetFilePointerEx(handle_, distance, nullptr, FILE_BEGIN)) return pathError("seek", drive_);
  return {};
}

Result<std::string> File::Read(std::size_t max) {
  // The buffer is allocated at max bytes and then cut to the count actually read, so reading at
  // end of file gives an empty string.
  std::string bytes(max, '\0');
  DWORD n = 0;
  if (!::ReadFile(handle_, bytes.data(), static_cast<DWORD>(max), &n, nullptr)) {
    const DWORD code = ::GetLastError();
    // An end-of-file or broken-pipe result is an empty read, not an error.
    if (code != ERROR_HANDLE_EOF && code != ERROR_BROKEN_PIPE) return pathError("read", drive_, code);
    n = 0;
  }
  bytes.resize(n);
  return bytes;
}

Error File::WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    // Each call writes at most 1 GiB, so the count fits in a DWORD.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (!::WriteFile(handle_, bytes.data(), chunk, &n, nullptr)) return pathError("write", drive_);
    // Only the bytes reported as written are dropped, and the loop retries the rest, which handles
    // partial writes.
    bytes.remove_prefix(n);
  }
  return {};
}

Error MakeDirectory(const FsPath& path, uint32_t /*perm: Windows keeps no directory permission bits*/) {
  auto wide = widePath("mkdir", path);
  if (!wide) return wide.error();
  if (!::CreateDirectoryW(wide->c_str(), nullptr)) return pathError("mkdir", path.drive);
  return {};
}

Error RemoveEmptyDirectory(const FsPath& path) {
  auto wide = widePath("remove", path);
  if (!wide) return wide.error();
  if (!::RemoveDirectoryW(wide->c_str())) return pathError("remove", path.drive);
  return {};
}

Error RemoveFile(const FsPath& path) {
  auto wide = widePath("remove", path);
  if (!wide) return wide.error();
  if (::DeleteFileW(wide->c_str())) return {};
  const DWORD code = ::GetLastError();
  // Windows refuses to delete a read-only file; whether a file may be removed is the
  // folder's business elsewhere, and so it is here.
  const DWORD attributes = ::GetFileAttributesW(wide->c_str());
  // The retry happens only when access was denied and the file is read-only, and clearing that
  // attribute succeeded. Any other failure is reported with the first code.
  if (code == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
      ::SetFileAttributesW(wide->c_str(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
    if (::DeleteFileW(wide->c_str())) return {};
    const DWORD retry = ::GetLastError();
    ::SetFileAttributesW(wide->c_str(), attributes);
    return pathError("remove", path.drive, retry);
  }
  return pathError("remove", path.drive, code);
}

Error RenamePath(const FsPath& from, const FsPath& to) {
  auto wideFrom = widePath("rename", from);
  if (!wideFrom) return wideFrom.error();
  auto wideTo = widePath("rename", to);
  if (!wideTo) return wideTo.error();
  // MOVEFILE_REPLACE_EXISTING lets the rename overwrite an existing destination file. The error
  // text names both paths.
  if (!::MoveFileExW(wideFrom->c_str(), wideTo->c_str(), MOVEFILE_REPLACE_EXISTING))
    return linkError("rename", from.drive, to.drive);
  return {};
}

Error ChangeMode(const FsPath& path, uint32_t perm) {
  auto wide = widePath("chmod", path);
  if (!wide) return wide.error();
  const DWORD attributes = ::GetFileAttributesW(wide->c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return pathError("chmod", path.drive);
  // For example, perm 0555 sets read-only and 0755 clears it. Every other attribute is kept as it
  // was.
  const DWORD changed =
      (perm & 0200) == 0 ? attributes | FILE_ATTRIBUTE_READONLY : attributes & ~FILE_ATTRIBUTE_READONLY;
  // Nothing is written when the read-only state already matches.
  if (changed != attributes && !::SetFileAttributesW(wide->c_str(), changed)) return pathError("chmod", path.drive);
  return {};
}

Result<std::string> ReadLink(const FsPath& path) {
  auto handle = openForDetails("readlink", path, false);
  if (!handle) return handle.error();
  // The buffer is the largest reparse data Windows returns, so a single call is enough.
  std::vector<std::byte> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD n = 0;
  if (!::DeviceIoControl(handle->Get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                         static_cast<DWORD>(data.size()), &n, nullptr)) {
    return pathError("readlink", path.drive);
  }
  // Only the n bytes Windows filled in are parsed.
  auto target = ReparseLinkTarget(std::span<const std::byte>(data.data(), n));
  if (!target) return Errorf("readlink {}: {}", path.drive, target.error().Text());
  return target;
}

Error MakeSymlink(const FsPath& target, const FsPath& link) {
  auto wideLink = widePath("symlink", link);
  if (!wideLink) return wideLink.error();
  // The link stores the target in its usual form, which is what readlink shows.
  auto wideTarget = platform::Widen(WithoutExtendedPrefix(target.native));
  if (!wideTarget) return Errorf("symlink {}: {}", target.drive, wideTarget.error().Text());
  // A link to a directory must say so, or Windows cannot follow it as one.
  auto targetWide = widePath("symlink", target);
  // A target that is missing or cannot be queried gives a file link.
  const DWORD targetAttributes = targetWide ? ::GetFileAttributesW(targetWide->c_str()) : INVALID_FILE_ATTRIBUTES;
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (targetAttributes != INVALID_FILE_ATTRIBUTES && (targetAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  // The first attempt allows creation without privilege; the retry below drops that flag.
  if (::CreateSymbolicLinkW(wideLink->c_str(), wideTarget->c_str(), flags)) return {};
  // Windows before developer mode existed does not know the unprivileged flag.
  if (::GetLastError() == ERROR_INVALID_PARAMETER &&
      ::CreateSymbolicLinkW(wideLink->c_str(), wideTarget->c_str(),
                            flags & ~SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    return {};
  }
  // The error names the target first, then the link.
  return linkError("symlink", target.drive, link.drive);
}

namespace {

// Where an open handle leads, with every link on the way resolved and every element
// under its long name.
Result<std::string> finalPathName(HANDLE handle, const FsPath& path) {
  // The buffer starts at MAX_PATH units and grows as the loop below requires.
  std::wstring resolved(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = ::GetFinalPathNameByHandleW(handle, resolved.data(), static_cast<DWORD>(resolved.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    // On success n excludes the terminator, so n less than the buffer size means the whole path
    // fit.
    if (n > 0 && n < resolved.size()) {
      resolved.resize(n);
      return platform::Narrow(resolved);
    }
    // Too small: Windows answers with the size it needs, some versions with only
    // ERROR_MORE_DATA, up to the longest path there is.
    if (n == 0 && (::GetLastError() != ERROR_MORE_DATA || resolved.size() >= kLongestPath))
      return pathError("lstat", path.drive);
    // For example, a 300-unit path in the 260-unit buffer returns 301. The buffer grows to
    // max(301, 520) = 520, and the next call fits.
    resolved.resize(std::max<std::size_t>(n, 2 * resolved.size()));
  }
}

}  // namespace

// Follows a final link, so the result is where the path really leads.
Result<std::string> ResolveLinks(const FsPath& path) {
  auto handle = openForDetails("lstat", path, true);
  if (!handle) return handle.error();
  return finalPathName(handle->Get(), path);
}

// Opens a final link as itself, so only the links in its parents are resolved.
Result<std::string> ResolveEntry(const FsPath& path) {
  auto handle = openForDetails("lstat", path, false);
  if (!handle) return handle.error();
  return finalPathName(handle->Get(), path);
}

// When the buffer is too small, GetCurrentDirectoryW returns the size it needs including the
// terminator. The loop resizes to that and calls again; on success n excludes the terminator and
// is below the buffer size.
Result<std::string> WorkingDirectory() {
  std::wstring cwd(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = ::GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data());
    if (n == 0) return Errorf("getwd: {}", systemMessage(::GetLastError()));
    if (n < cwd.size()) {
      cwd.resize(n);
      return platform::Narrow(cwd);
    }
    cwd.resize(n);
  }
}

}  // namespace corvane::fileserver
