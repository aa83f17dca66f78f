#pragma once
// Drives: how a drive path ("C:/x/y", the form every rule and response uses) meets the
// operating system's paths.
//
// On Windows the drive letters are the system's own. Elsewhere each letter is a
// directory (CORVANE_FILE_DRIVES, for example "C=/,D=/srv/data"; default "C=/"): "C:/x/y"
// is "<root of C>/x/y", and a native path outside every root has no drive path, so a
// symbolic link that leads there is refused.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "fileserver/protocol.h"

namespace corvane::fileserver {

class DriveTable {
 public:
  virtual ~DriveTable() = default;
  // The native path of a normalised drive path; an error when its letter has no drive.
  virtual Result<std::string> ToNative(std::string_view drivePath) const = 0;
  // The drive path of an absolute, resolved native path; an error when it lies outside
  // every drive.
  virtual Result<std::string> ToDrivePath(std::string_view nativePath) const = 0;
  // The drives, sorted by letter.
  virtual std::vector<DriveInfo> Drives() const = 0;
  // The process's current directory (native) as the client is shown it: its drive
  // path, or on Windows the system's own form.
  virtual Result<std::string> ShownWorkingDirectory(std::string_view nativePath) const {
    return ToDrivePath(nativePath);
  }
};

// Letters mapped to directories. Roots are resolved once, at construction, so that
// resolved native paths compare with them.
class RootedDriveTable final : public DriveTable {
 public:
  // roots: upper-case letter to absolute directory.
  static Result<std::shared_ptr<const RootedDriveTable>> New(const std::map<char, std::string>& roots);
  // "C=/,D=/srv/data": letters (either case) and absolute directories.
  static Result<std::shared_ptr<const RootedDriveTable>> Parse(std::string_view text);

  Result<std::string> ToNative(std::string_view drivePath) const override;
  Result<std::string> ToDrivePath(std::string_view nativePath) const override;
  std::vector<DriveInfo> Drives() const override;

 private:
  explicit RootedDriveTable(std::map<char, std::string> roots) : roots_(std::move(roots)) {}
  std::map<char, std::string> roots_;  // resolved, without a trailing "/" except for "/"
};

// The environment variable that maps letters to directories outside Windows.
inline constexpr std::string_view kDrivesVariable = "CORVANE_FILE_DRIVES";

// The drive table of this machine: Windows' drives, or elsewhere the table of
// CORVANE_FILE_DRIVES ("C=/" when unset or empty).
Result<std::shared_ptr<const DriveTable>> NewSystemDriveTable();

}  // namespace corvane::fileserver
