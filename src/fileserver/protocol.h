#pragma once
// The file-transfer protocol's records: requests and responses as the jump proxy's side
// reads and writes them, so their JSON form is a wire format.

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace corvane::fileserver {

// A request. Keys match without regard to case; unknown keys are ignored.
struct FileMessage {
  std::string ID;
  std::string Type;
  std::string Path;
  std::string Data;  // Base64 content for writes
  int64_t Offset = 0;
  int64_t Length = 0;
  uint32_t Mode = 0;  // file mode word (permission bits for writes and chmod)
  std::string NewPath;
  bool Recursive = false;
  std::string OSFamily;  // accepted and ignored
};

struct FileInfo {
  std::string Name;
  std::string Path;
  int64_t Size = 0;
  uint32_t Mode = 0;
  std::string ModeString;
  bool IsDir = false;
  std::string ModTimeAt;  // RFC 3339 with fractional seconds as needed
  std::string User;
  std::string Group;
  std::string LinkTarget;
};

struct DriveInfo {
  std::string Letter;
  std::string Path;
  std::string Label;
  std::string Type;
};

struct FileResponse {
  std::string ID;
  bool Success = false;
  std::string Error;
  std::string Data;
  std::vector<FileInfo> Files;
  std::optional<FileInfo> Info;
  std::vector<DriveInfo> Drives;
};

// Bits of the file mode word above the nine permission bits.
inline constexpr uint32_t kModeDir = 1u << 31;
inline constexpr uint32_t kModeAppend = 1u << 30;
inline constexpr uint32_t kModeExclusive = 1u << 29;
inline constexpr uint32_t kModeTemporary = 1u << 28;
inline constexpr uint32_t kModeSymlink = 1u << 27;
inline constexpr uint32_t kModeDevice = 1u << 26;
inline constexpr uint32_t kModeNamedPipe = 1u << 25;
inline constexpr uint32_t kModeSocket = 1u << 24;
inline constexpr uint32_t kModeSetuid = 1u << 23;
inline constexpr uint32_t kModeSetgid = 1u << 22;
inline constexpr uint32_t kModeCharDevice = 1u << 21;
inline constexpr uint32_t kModeSticky = 1u << 20;
inline constexpr uint32_t kModeIrregular = 1u << 19;
inline constexpr uint32_t kModePerm = 0777;

// "drwxr-xr-x", "Lrwxrwxrwx", "-rw-r--r--": type letters, then the permission bits.
std::string FormatModeString(uint32_t mode);

// A decoded JSON value as a request. null gives the empty request; any other
// non-object, or a member of the wrong type, is an error.
Result<FileMessage> DecodeFileMessage(const boost::json::value& value);

// One compact JSON object (no trailing line feed).
std::string EncodeFileResponse(const FileResponse& response);

}  // namespace corvane::fileserver
