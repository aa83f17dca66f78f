#pragma once
// How SFTP clients see a Windows file system, as OpenSSH for Windows presents it: a drive
// path "C:\dir\file" is "/C:/dir/file" on the wire (a slash before the drive, forward
// slashes), and "/" above the drives lists the drives. The attributes Windows has in place
// of POSIX modes and times. Pure text and numbers, so they are tested on every system.

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::ssh::sftp {

// Where a client path leads on Windows.
struct WindowsTarget {
  enum class Kind {
    Drives,   // "/": the list of drives
    Path,     // a path on a drive, in path
    Outside,  // on no drive ("/etc"), or a name Windows cannot hold (a ':' past the drive)
  };
  Kind kind = Kind::Outside;
  std::string path;  // "C:\dir\file" (a drive's root is "C:\")
};

// The client form of a Windows path: "C:\Users\me" is "/C:/Users/me". A path without a
// drive keeps its text with forward slashes.
std::string ClientFormOfWindowsPath(std::string_view windowsPath);

// A client path on Windows: backslashes count as slashes; "C:/x" is taken as "/C:/x"; a
// relative path is under clientRoot (in client form); ".", ".." and repeated separators
// are resolved by text ("/C:/.." is "/"). A ':' past the drive would name a file's
// alternate stream, never a file: such a path is Outside.
WindowsTarget ResolveWindowsClientPath(std::string_view clientRoot, std::string_view path);

// The mode word Windows' attributes stand for: directories 040755, files 0100644, or
// 0100444 when read-only.
uint32_t WindowsMode(bool directory, bool readOnly);

// Seconds since 1970 of a FILETIME (100 ns ticks since 1601), clamped to what SFTP
// version 3's 32-bit times hold.
uint32_t UnixTimeOfFileTime(uint64_t ticks);
// The FILETIME of seconds since 1970.
uint64_t FileTimeOfUnixTime(uint32_t seconds);

}  // namespace corvane::ssh::sftp
