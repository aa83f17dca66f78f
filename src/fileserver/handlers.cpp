/*
 * Carries out each file operation on paths that have already been mapped and checked, and records
 * the outcome in a FileResponse. A handler either fills in results (data, files, info or drives)
 * and sets Success, or calls fail, which clears Success and formats an error text naming the
 * failed step. Each handler returns right after fail, so Success is true only after every step has
 * worked. Mkdir, readlink, realpath, pwd and the drive listing also consult the drive table, to
 * map parent directories or to show native results as drive paths.
 */
#include "fileserver/handlers.h"

#include <algorithm>

#include "core/unicode.h"
#include "fileserver/base64.h"
#include "fileserver/resolved_checks.h"

namespace corvane::fileserver {

namespace {

template <class... Args>
void fail(FileResponse& response, fmt::format_string<Args...> text, Args&&... args) {
  response.Success = false;
  response.Error = fmt::format(text, std::forward<Args>(args)...);
}

// IsDir is taken from the kModeDir bit of the mode word, and the modification time is formatted as
// RFC 3339 with nanoseconds; the last three fields are left empty.
FileInfo fileInfo(const FsInfo& info, std::string path) {
  return FileInfo{info.name,
                  std::move(path),
                  info.size,
                  info.mode,
                  FormatModeString(info.mode),
                  (info.mode & kModeDir) != 0,
                  FormatRFC3339Nano(info.modTime),
                  {},
                  {},
                  {}};
}

std::string joinPath(const std::string& dir, const std::string& name) {
  // The check avoids a double slash at a drive root: "C:/" with "a" gives "C:/a", and "C:/x" with
  // "a" gives "C:/x/a".
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

// Creates path and its missing parents with 0755; an existing directory is success.
Error mkdirAll(const DriveTable& drives, const FsPath& path) {
  // This stat follows a final link. An existing directory ends the recursion with success, and any
  // other existing entry is an error.
  if (auto info = StatPath(path, true)) {
    if (info->mode & kModeDir) return {};
    return Errorf("mkdir {}: not a directory", path.drive);
  }
  const std::string parent = ParentPath(path.drive);
  // The recursion stops at the drive root because ParentPath("C:/") is "C:/". Parents are
  // therefore created from the root down, before the child.
  if (parent != path.drive) {
    auto mapped = MapPath(drives, parent);
    if (!mapped) return mapped.error();
    if (Error err = mkdirAll(drives, *mapped)) return err;
  }
  Error err = MakeDirectory(path, 0755);
  if (!err) return {};
  // Someone else may have made it meanwhile.
  auto info = StatPath(path, false);
  if (info && (info->mode & kModeDir)) return {};
  return err;
}

// mkdirAll on where a checked path leads: its existing part has no links, so each
// level it creates or finds is the one that was checked.
Error mkdirAllResolved(const DriveTable& drives, const FsPath& path) {
  // A native path outside every drive fails here, before anything is created.
  auto resolved = drives.ToDrivePath(path.native);
  if (!resolved) return resolved.error();
  auto mapped = MapPath(drives, *resolved);
  if (!mapped) return mapped.error();
  return mkdirAll(drives, *mapped);
}

}  // namespace

void HandleList(const FsPath& dir, FileResponse& response) {
  auto entries = ReadDirectory(dir);
  if (!entries) return fail(response, "failed to list directory: {}", entries.error());
  std::vector<FileInfo> files;
  files.reserve(entries->size());
  for (const auto& entry : *entries) files.push_back(fileInfo(entry, joinPath(dir.drive, entry.name)));
  // Directories first, then by name with case folded by Unicode's rules; each name is
  // folded once, not at every comparison.
  std::vector<std::pair<std::string, FileInfo>> keyed;
  keyed.reserve(files.size());
  for (auto& info : files) {
    std::string key = LowerUnicode(info.Name);
    keyed.emplace_back(std::move(key), std::move(info));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    // When exactly one of the two entries is a directory, it sorts first.
    if (a.second.IsDir != b.second.IsDir) return a.second.IsDir;
    return a.first < b.first;
  });
  // keyed was built from files, so the two vectors have the same size and each slot is filled
  // again.
  for (std::size_t i = 0; i < files.size(); ++i) files[i] = std::move(keyed[i].second);
  response.Success = true;
  response.Files = std::move(files);
}

void HandleStat(const FsPath& path, FileResponse& response) {
  auto info = StatTarget(path);
  if (!info) return fail(response, "failed to stat file: {}", info.error());
  response.Success = true;
  response.Info = fileInfo(*info, path.drive);
}

void HandleRead(const FsPath& path, int64_t offset, int64_t length, FileResponse& response) {
  auto file = File::OpenForRead(path);
  if (!file) return fail(response, "failed to open file: {}", file.error());
  auto isDir = file->IsDirectory();
  if (!isDir) return fail(response, "failed to read file: {}", isDir.error());
  // Opening a directory for reading succeeds, so this explicit check is what refuses it.
  if (*isDir) return fail(response, "cannot read a directory");
  // An offset of zero or less reads from the start of the file.
  if (offset > 0) {
    if (Error err = file->Seek(offset)) return fail(response, "failed to seek: {}", err);
  }
  // A length of zero or less means 1 MiB. A length above 4 MiB is refused rather than cut down.
  // The one Read may return fewer bytes, and at end of file it returns none.
  if (length <= 0) length = kDefaultReadBytes;
  if (length > kMaxChunkBytes) return fail(response, "requested length too large (max {} bytes)", kMaxChunkBytes);
  auto bytes = file->Read(static_cast<std::size_t>(length));
  if (!bytes) return fail(response, "failed to read file: {}", bytes.error());
  response.Success = true;
  response.Data = EncodeBase64(*bytes);
}

void HandleWrite(const FsPath& path, const FileMessage& message, FileResponse& response) {
  // The text is checked before decoding, so oversized Base64 is never decoded. Text that passes
  // (at most 8 MiB, about 6 MiB decoded) is then held to 4 MiB of bytes below.
  if (message.Data.size() > kMaxDataChars) return fail(response, "data chunk too large");
  auto bytes = DecodeBase64(message.Data);
  if (!bytes) return fail(response, "failed to decode data: {}", bytes.error());
  if (static_cast<int64_t>(bytes->size()) > kMaxChunkBytes) return fail(response, "decoded data chunk too large");
  // A Mode of 0 means 0644. OpenForWrite applies this only when it creates the file.
  const uint32_t perm = message.Mode == 0 ? 0644 : message.Mode;
  // An Offset of 0 truncates, so a write at the start replaces the whole file, and later chunks at
  // positive offsets keep what is there. A negative Offset neither truncates nor seeks.
  auto file = File::OpenForWrite(path, message.Offset == 0, perm);
  if (!file) return fail(response, "failed to open file for writing: {}", file.error());
  if (message.Offset > 0) {
    if (Error err = file->Seek(message.Offset)) return fail(response, "failed to seek: {}", err);
  }
  if (Error err = file->WriteAll(*bytes)) return fail(response, "failed to write file: {}", err);
  response.Success = true;
}

void HandleMkdir(const DriveTable& drives, const FsPath& path, bool recursive, FileResponse& response) {
  // A non-recursive make creates only the final level.
  Error err = recursive ? mkdirAllResolved(drives, path) : MakeDirectory(path, 0755);
  if (err) return fail(response, "failed to create directory: {}", err);
  response.Success = true;
}

void HandleRmdir(const FsPath& path, FileResponse& response) {
  // This stat follows a final link, so a link that leads to a directory passes the directory
  // check.
  auto info = StatPath(path, true);
  if (!info) return fail(response, "failed to stat path: {}", info.error());
  if ((info->mode & kModeDir) == 0) return fail(response, "path is not a directory");
  if (Error err = RemoveEmptyDirectory(path)) return fail(response, "failed to remove directory: {}", err);
  response.Success = true;
}

void HandleRemove(const FsPath& path, FileResponse& response) {
  auto info = StatPath(path, true);
  if (!info) return fail(response, "failed to stat path: {}", info.error());
  if (info->mode & kModeDir) return fail(response, "path is a directory");
  if (Error err = RemoveFile(path)) return fail(response, "failed to remove file: {}", err);
  response.Success = true;
}

void HandleRename(const FsPath& from, const FsPath& to, FileResponse& response) {
  if (Error err = RenamePath(from, to)) return fail(response, "failed to rename: {}", err);
  response.Success = true;
}

void HandleChmod(const FsPath& path, uint32_t mode, FileResponse& response) {
  // A mode of 0 is taken to mean none was given, so it is refused rather than applied.
  if (mode == 0) return fail(response, "mode is required for chmod");
  if (Error err = ChangeMode(path, mode)) return fail(response, "failed to chmod: {}", err);
  response.Success = true;
}

void HandleReadlink(const DriveTable& drives, const FsPath& path, FileResponse& response) {
  auto target = ReadLink(path);
  if (!target) return fail(response, "failed to read link: {}", target.error());
  response.Success = true;
  response.Data = std::move(*target);
  // An absolute target inside a drive is shown as a drive path, like every other path.
  if (response.Data.starts_with('/')) {
    if (auto drivePath = drives.ToDrivePath(response.Data)) response.Data = std::move(*drivePath);
  }
}

void HandleSymlink(const FsPath& target, const FsPath& link, FileResponse& response) {
  if (Error err = MakeSymlink(target, link)) return fail(response, "failed to create symlink: {}", err);
  response.Success = true;
}

void HandleRealpath(const DriveTable& drives, const FsPath& path, FileResponse& response) {
  auto resolved = ResolveLinks(path);
  // If the links cannot be resolved, the unresolved native path is shown instead; the request
  // fails only when no drive holds the path.
  auto drivePath = drives.ToDrivePath(resolved ? *resolved : path.native);
  if (!drivePath) return fail(response, "failed to resolve path: {}", drivePath.error());
  response.Success = true;
  response.Data = std::move(*drivePath);
}

void HandlePwd(const DriveTable& drives, FileResponse& response) {
  auto cwd = WorkingDirectory();
  if (!cwd) return fail(response, "failed to get working directory: {}", cwd.error());
  // By default this is the drive path, so a working directory outside every drive is an error.
  auto shown = drives.ShownWorkingDirectory(*cwd);
  if (!shown) return fail(response, "failed to get working directory: {}", shown.error());
  response.Success = true;
  response.Data = std::move(*shown);
}

void ListAvailableDrives(const DriveTable& drives, FileResponse& response) {
  response.Success = true;
  response.Drives = drives.Drives();
  // A table with no drives is still reported as one "C:/" drive.
  if (response.Drives.empty()) response.Drives.push_back(DriveInfo{"C", "C:/", "System", "fixed"});
}

}  // namespace corvane::fileserver
