#pragma once
// The readable lines of listings: one entry a line, the name last so it may hold spaces.

#include <string>
#include <string_view>

#include "fileserver/protocol.h"

namespace corvane::devstack {

// "drwxr-xr-x         4096 2024-05-01T10:00:00.5Z  docs/": mode, size in bytes, time
// of the last change and name, with "/" after a directory's name.
std::string FormatFileLine(const fileserver::FileInfo& info, std::string_view name);

// "C:/  fixed  System": the drive's path, type and label (when it has one).
std::string FormatDriveLine(const fileserver::DriveInfo& drive);

}  // namespace corvane::devstack
