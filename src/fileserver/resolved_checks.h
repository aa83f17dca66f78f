#pragma once
// The path rules applied to where a path really leads, after its symbolic links are
// resolved. Each check takes a path that already passed ValidatePath (normalised) and
// returns the rule's refusal, or the checked path: the request's drive path (what error
// texts show) with the native path the rules were applied to, links resolved (on
// Windows, the request's own: see kUseResolvedPaths). The operations then use that
// native path as it stands, following no link, so a link put in its way after the check
// cannot lead them elsewhere. They touch the file system: blocking.

#include <string>

#include "core/error.h"
#include "fileserver/drive_table.h"
#include "fileserver/file_system.h"

namespace corvane::fileserver {

// The path with its native form and its drive's root; an error when its drive does not
// exist.
Result<FsPath> MapPath(const DriveTable& drives, const std::string& drivePath);

// Reads: the path with every link resolved, as far as it exists, must pass the read rules
// (a link cannot lead into a sensitive location or outside every drive). The checked
// path is that resolution.
Result<FsPath> ValidateResolvedReadTarget(const DriveTable& drives, const std::string& path);

// Changes to an entry: the parent directory, links resolved, joined with the final
// element, must pass the write rules; the checked path is that entry. The parent must
// exist, unless missingParents (a recursive mkdir, which creates them): then the deepest
// existing ancestor is resolved and the missing rest appended.
Result<FsPath> ValidateResolvedWriteCandidate(const DriveTable& drives, const std::string& path, bool missingParents);

// Changes through an entry: the candidate check, then, when the path is itself a
// symbolic link, the write rules on its complete resolution, which is then the checked
// path.
Result<FsPath> ValidateResolvedWriteTargetFollowSymlink(const DriveTable& drives, const std::string& path);

// The entry a checked read path names, as the file system holds it: its parent's links
// resolved, a final link kept (for reading the link itself). The path unchanged when its
// parent cannot be resolved, so the operation reports what is missing.
FsPath ResolvedEntry(const DriveTable& drives, const FsPath& path);

}  // namespace corvane::fileserver
