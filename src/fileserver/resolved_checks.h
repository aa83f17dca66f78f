#pragma once
// The path rules applied to where a path really leads, after its symbolic links are
// resolved. Each check takes a path that already passed ValidatePath (normalised) and
// returns the rule's refusal, or no error. They touch the file system: blocking.

#include <string>

#include "core/error.h"
#include "fileserver/drive_table.h"
#include "fileserver/file_system.h"

namespace corvane::fileserver {

// The path with its native form; an error when its drive does not exist.
Result<FsPath> MapPath(const DriveTable& drives, const std::string& drivePath);

// Reads: the path with every link resolved, as far as it exists, must pass the read rules
// (a link cannot lead into a sensitive location or outside every drive).
Error ValidateResolvedReadTarget(const DriveTable& drives, const std::string& path);

// Changes to an entry: the parent directory, links resolved, joined with the final
// element, must pass the write rules. The parent must exist, unless missingParents (a
// recursive mkdir, which creates them): then the deepest existing ancestor is resolved
// and the missing rest appended.
Error ValidateResolvedWriteCandidate(const DriveTable& drives, const std::string& path, bool missingParents);

// Changes through an entry: the candidate check, then, when the path is itself a
// symbolic link, the write rules on its complete resolution.
Error ValidateResolvedWriteTargetFollowSymlink(const DriveTable& drives, const std::string& path);

}  // namespace corvane::fileserver
