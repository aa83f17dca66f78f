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

// The checked path: where the request's path leads (resolved, a drive path), shown
// under the request's own drive path.
Result<FsPath> checked(const DriveTable& drives, const std::string& requested, const std::string& resolved) {
  auto mapped = MapPath(drives, kUseResolvedPaths ? resolved : requested);
  if (!mapped) return mapped.error();
  mapped->drive = requested;
  return mapped;
}

Result<FsPath> checkWrite(const DriveTable& drives, const std::string& requested, const std::string& resolved) {
  auto allowed = ValidatePath(resolved, true);
  if (!allowed) return allowed.error();
  return checked(drives, requested, resolved);
}

}  // namespace

Result<FsPath> MapPath(const DriveTable& drives, const std::string& drivePath) {
  auto native = drives.ToNative(drivePath);
  if (!native) return native.error();
  auto root = drives.ToNative(drivePath.substr(0, 3));
  if (!root) return root.error();
  return FsPath{drivePath, std::move(*native), std::move(*root)};
}

Result<FsPath> ValidateResolvedReadTarget(const DriveTable& drives, const std::string& path) {
  auto resolved = resolveExisting(drives, path);
  if (!resolved) return resolved.error();
  auto allowed = ValidatePath(*resolved, false);
  if (!allowed) return allowed.error();
  return checked(drives, path, *resolved);
}

Result<FsPath> ValidateResolvedWriteCandidate(const DriveTable& drives, const std::string& path, bool missingParents) {
  if (missingParents) {
    auto resolved = resolveExisting(drives, path);
    if (!resolved) return resolved.error();
    return checkWrite(drives, path, *resolved);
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
      if (!drivePath) return drivePath.error();
      return checkWrite(drives, path, *drivePath);
    }
  }
  auto drivePath = drives.ToDrivePath(*resolved);
  if (!drivePath) return drivePath.error();
  const std::string candidate =
      drivePath->ends_with('/') ? *drivePath + FinalElement(path) : *drivePath + "/" + FinalElement(path);
  return checkWrite(drives, path, candidate);
}

Result<FsPath> ValidateResolvedWriteTargetFollowSymlink(const DriveTable& drives, const std::string& path) {
  auto candidate = ValidateResolvedWriteCandidate(drives, path, false);
  if (!candidate) return candidate.error();
  auto info = StatPath(*candidate, false);
  if (!info || (info->mode & kModeSymlink) == 0) return candidate;
  auto resolved = ResolveLinks(*candidate);
  if (!resolved) return Wrapf(resolved.error(), "failed to resolve symlink target");
  auto target = drives.ToDrivePath(*resolved);
  if (!target) return target.error();
  return checkWrite(drives, path, *target);
}

FsPath ResolvedEntry(const DriveTable& drives, const FsPath& path) {
  auto entry = ResolveEntry(path);
  if (!entry) return path;
  auto drivePath = drives.ToDrivePath(*entry);
  if (!drivePath) return path;
  auto resolved = checked(drives, path.drive, *drivePath);
  return resolved ? *resolved : path;
}

}  // namespace corvane::fileserver
