#pragma once
// Windows' own forms read in the service's terms (text in UTF-8): native paths and drive paths, file
// attributes as a file mode word, drive types, and the data of a link. Pure functions,
// so they are built and tested on every system.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time.h"

namespace corvane::fileserver {

// "C:/x/y" as Windows is given it: "\\?\C:\x\y". The extended-length form lifts the
// 260-character limit and turns off the legacy name rewriting (device names such as
// CON or COM1 in any folder, trailing dots and spaces dropped), so the path opened is
// the path that passed the rules.
std::string DriveToWindowsPath(std::string_view drivePath);

// A native path the way the rules read it: the extended-length prefix dropped, a
// network path ("\\?\UNC\srv\share", "\\srv\share") as "//srv/share", backslashes as
// "/", the drive letter upper-cased, a bare "C:" as "C:/".
std::string WindowsToDrivePath(std::string_view nativePath);

// The same path without the extended-length prefix ("C:\x\y", "\\srv\share"): the form
// a link stores and a person reads.
std::string WithoutExtendedPrefix(std::string_view nativePath);

enum class WindowsFileType { kDisk, kCharacter, kPipe };
enum class ReparseKind { kNone, kSymlink, kUnixSocket, kDeduplicated, kOther };

struct WindowsAttributes {
  bool readOnly = false;
  bool directory = false;
  ReparseKind reparse = ReparseKind::kNone;
  WindowsFileType type = WindowsFileType::kDisk;
};

// 0666, or 0444 when read-only; a link is a link whatever it points to; a directory
// adds the directory bit and 0111; character files and pipes their type bits; other
// reparse points (a Unix-domain socket aside, a deduplicated file being an ordinary
// file) read as irregular unless their type is already known.
uint32_t WindowsModeWord(const WindowsAttributes& attributes);

// The "type" of a drive from Windows' drive type (1 to 6), anything else "unknown".
std::string DriveTypeName(unsigned driveType);

// A FILETIME (100-ns ticks since 1601-01-01 UTC) as a local time.
Time FromFileTime(uint64_t ticks);

// The tags of the two link kinds whose target readlink reports.
inline constexpr uint32_t kReparseTagSymlink = 0xA000000C;
inline constexpr uint32_t kReparseTagMountPoint = 0xA0000003;

// The target (UTF-8) of a symbolic link or a junction from the reparse data that
// Windows returns for it, as stored: relative targets unchanged, NT-prefixed absolute
// ones in their usual form ("\??\C:\x" as "C:\x", "\??\UNC\srv\s" as "\\srv\s"). Other
// tags and malformed data are errors.
Result<std::string> ReparseLinkTarget(std::span<const std::byte> data);

}  // namespace corvane::fileserver
