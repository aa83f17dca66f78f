#include "fileserver/resolved_checks.h"

#include "fileserver/path_check.h"
#include "fileserver/protocol.h"

namespace corvane::fileserver {

namespace {

// The drive path of path with every link resolved as far as the path exists; the
// missing rest is appended as it is (it cannot be a link yet). A path of which not even
// the drive root exists is returned unchanged.
Result<std::string> resolveExisting(const DriveTable& drives, const std::string& path) {
  std::string existing = path;
  std::string rest;
  while (true) {
    auto mapped = MapPath(drives, existing);
    if (!mapped) return mapped.error();
    if (auto resolved = ResolveLinks(*mapped)) {
      auto drivePath = drives.ToDrivePath(*resolved);
      if (!drivePath) return drivePath.error();
      return *drivePath + rest;
    }
    const std::string parent = ParentPath(existing);
    if (parent == existing) return path;
    rest = "/" + FinalElement(existing) + rest;
    existing = parent;
  }
}

Error validateWrite(const std::string& path) {
  auto checked = ValidatePath(path, true);
  return checked ? Error{} : checked.error();
}

}  // namespace

Result<FsPath> MapPath(const DriveTable& drives, const std::string& drivePath) {
  auto native = drives.ToNative(drivePath);
  if (!native) return native.error();
  return FsPath{drivePath, std::move(*native)};
}

Error ValidateResolvedReadTarget(const DriveTable& drives, const std::string& path) {
  auto resolved = resolveExisting(drives, path);
  if (!resolved) return resolved.error();
  auto checked = ValidatePath(*resolved, false);
  return checked ? Error{} : checked.error();
}

Error ValidateResolvedWriteCandidate(const DriveTable& drives, const std::string& path, bool missingParents) {
  if (missingParents) {
    auto resolved = resolveExisting(drives, path);
    return resolved ? validateWrite(*resolved) : resolved.error();
  }
  auto parent = MapPath(drives, ParentPath(path));
  if (!parent) return parent.error();
  auto resolved = ResolveLinks(*parent);
  if (!resolved) return Wrapf(resolved.error(), "failed to resolve parent path");
  // An existing entry is checked under the name the file system gives it: on Windows a
  // short alias ("C:/PROGRA~1") is the very directory its long name is.
  if (auto entry = MapPath(drives, path)) {
    if (auto existing = ResolveEntry(*entry)) {
      auto drivePath = drives.ToDrivePath(*existing);
      return drivePath ? validateWrite(*drivePath) : drivePath.error();
    }
  }
  auto drivePath = drives.ToDrivePath(*resolved);
  if (!drivePath) return drivePath.error();
  return validateWrite(*drivePath + "/" + FinalElement(path));
}

Error ValidateResolvedWriteTargetFollowSymlink(const DriveTable& drives, const std::string& path) {
  if (Error err = ValidateResolvedWriteCandidate(drives, path, false)) return err;
  auto mapped = MapPath(drives, path);
  if (!mapped) return mapped.error();
  auto info = StatPath(*mapped, false);
  if (!info || (info->mode & kModeSymlink) == 0) return {};
  auto resolved = ResolveLinks(*mapped);
  if (!resolved) return Wrapf(resolved.error(), "failed to resolve symlink target");
  auto target = drives.ToDrivePath(*resolved);
  if (!target) return target.error();
  return validateWrite(*target);
}

}  // namespace corvane::fileserver
