#pragma once
// The file-system calls of the service. Every call blocks: run them off the event loop.
//
// Each call takes the path twice: as the operating system sees it, and as the rules
// and the client see it (the drive path), which is the only form its error texts show
// ("open C:/x/y: no such file or directory").

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/time.h"

namespace corvane::fileserver {

// The final element of a drive path ("b" of "C:/a/b"; "/" for a drive root).
std::string FinalElement(std::string_view drivePath);
// The directory holding a drive path ("C:/a" of "C:/a/b"; a drive root is its own parent).
std::string ParentPath(std::string_view drivePath);

struct FsPath {
  std::string drive;   // "C:/x/y"
  std::string native;  // what the operating system is given
  // The native root of the drive native lies in. Outside Windows every call opens native
  // from it, element by element, without following a symbolic link (a link on the way
  // fails with "too many levels of symbolic links"): a checked path is used as checked.
  std::string root;
};

// Whether the calls use a checked path where it was found to lead (its links resolved,
// opened from the drive root without following a link), or under the request's own
// name. Windows opens by name and resolves trailing dots and short names its own way,
// so its calls keep the request's name.
#if defined(_WIN32)
inline constexpr bool kUseResolvedPaths = false;
#else
inline constexpr bool kUseResolvedPaths = true;
#endif

struct FsInfo {
  std::string name;  // final element
  int64_t size = 0;
  uint32_t mode = 0;  // file mode word
  Time modTime;
};

// Details of an entry; follow: through a final symbolic link.
Result<FsInfo> StatPath(const FsPath& path, bool follow);
// Details of a checked target (its links resolved by the check, so none is followed).
Result<FsInfo> StatTarget(const FsPath& path);
// Details of the directory's entries (not following links), skipping entries whose
// details cannot be read; "." and ".." are not entries.
Result<std::vector<FsInfo>> ReadDirectory(const FsPath& dir);

// An open file, closed when destroyed. Opening never waits for a peer (FIFOs, devices).
class File {
#if defined(_WIN32)
  using Handle = void*;  // HANDLE
#else
  using Handle = int;  // file descriptor
#endif

 public:
  static Result<File> OpenForRead(const FsPath& path);
  // Creates the file with the permission bits perm when it is missing; truncate empties it.
  static Result<File> OpenForWrite(const FsPath& path, bool truncate, uint32_t perm);

  File(File&& other) noexcept;
  File& operator=(File&&) = delete;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  Result<bool> IsDirectory() const;
  Error Seek(int64_t offset);
  // One read of up to max bytes; end of file gives an empty text.
  Result<std::string> Read(std::size_t max);
  Error WriteAll(std::string_view bytes);

 private:
  File(Handle handle, std::string drive) : handle_(handle), drive_(std::move(drive)) {}
  Handle handle_;
  std::string drive_;
};

Error MakeDirectory(const FsPath& path, uint32_t perm);
Error RemoveEmptyDirectory(const FsPath& path);
Error RemoveFile(const FsPath& path);
Error RenamePath(const FsPath& from, const FsPath& to);
Error ChangeMode(const FsPath& path, uint32_t perm);
Result<std::string> ReadLink(const FsPath& path);
// A symbolic link at link whose stored target is target.native.
Error MakeSymlink(const FsPath& target, const FsPath& link);
// The path with every symbolic link resolved (native form); the path must exist.
Result<std::string> ResolveLinks(const FsPath& path);
// The path of an existing entry itself (native form): the links of its parent
// resolved, a final link not followed, and its final element as the file system names
// it (on Windows, the long name behind a short 8.3 alias such as "PROGRA~1").
Result<std::string> ResolveEntry(const FsPath& path);
// The process's current directory (native form).
Result<std::string> WorkingDirectory();

}  // namespace corvane::fileserver
