/*
 * Dispatches one file-server request: the type string, aliases included, selects an operation,
 * PathChecks validates each path and maps it through the drive table, and the matching handler
 * fills the response. Checks and handlers share one FileResponse: a refusal sets Success to false
 * and records the error text, and the handler runs only when every check for the operation has
 * passed, in the order written. Each handler receives the path that the checks returned, not the
 * text that was requested.
 */
#include "fileserver/dispatch.h"

#include <map>
#include <string_view>

#include "fileserver/handlers.h"
#include "fileserver/path_check.h"
#include "fileserver/resolved_checks.h"

namespace corvane::fileserver {

namespace {

enum class Operation {
  List,
  Stat,
  Read,
  Write,
  Mkdir,
  Rmdir,
  Remove,
  Rename,
  Chmod,
  Readlink,
  Symlink,
  Realpath,
  Pwd,
  ListDrives
};

// Several names select one operation (ls and list, rm and remove, mv and rename, download and
// read, upload and write); the table is built once, on the first call.
const std::map<std::string_view, Operation>& operations() {
  static const std::map<std::string_view, Operation> table = {
      {"list", Operation::List},
      {"ls", Operation::List},
      {"stat", Operation::Stat},
      {"read", Operation::Read},
      {"download", Operation::Read},
      {"write", Operation::Write},
      {"upload", Operation::Write},
      {"mkdir", Operation::Mkdir},
      {"rmdir", Operation::Rmdir},
      {"remove", Operation::Remove},
      {"rm", Operation::Remove},
      {"rename", Operation::Rename},
      {"mv", Operation::Rename},
      {"chmod", Operation::Chmod},
      {"readlink", Operation::Readlink},
      {"symlink", Operation::Symlink},
      {"realpath", Operation::Realpath},
      {"pwd", Operation::Pwd},
      {"list_drives", Operation::ListDrives},
  };
  return table;
}

// The checks of one request path, run in order; the first refusal ends the request with
// "invalid <field>: <refusal>".
class PathChecks {
 public:
  PathChecks(const DriveTable& drives, FileResponse& response) : drives_(drives), response_(response) {}

  // The rules of ValidatePath; on success path becomes the normalised form with its
  // native path.
  bool Rules(std::string_view field, const std::string& text, bool write, FsPath& path) {
    // The lexical rules run first; only their normalised result is mapped to a drive and a native
    // path.
    auto normalised = ValidatePath(text, write);
    if (!normalised) return refuse(field, normalised.error());
    auto mapped = MapPath(drives_, *normalised);
    if (!mapped) return refuse(field, mapped.error());
    path = std::move(*mapped);
    return true;
  }
  // The checks on where a path leads; on success path becomes the checked path, the one
  // the operation must use.
  bool ReadTarget(std::string_view field, FsPath& path) {
    // Replacing path with the checked result makes the operation act on the resolved location that
    // was validated.
    return use(field, ValidateResolvedReadTarget(drives_, path.drive), path);
  }
  bool WriteCandidate(std::string_view field, FsPath& path, bool missingParents = false) {
    // Only mkdir passes its request's recursive flag as missingParents; every other candidate
    // check uses false.
    return use(field, ValidateResolvedWriteCandidate(drives_, path.drive, missingParents), path);
  }
  bool WriteTarget(std::string_view field, FsPath& path) {
    return use(field, ValidateResolvedWriteTargetFollowSymlink(drives_, path.drive), path);
  }
  // The read rules and the resolved read target.
  bool Read(std::string_view field, const std::string& text, FsPath& path) {
    return Rules(field, text, false, path) && ReadTarget(field, path);
  }
  // The read rules and the resolved read target, for operations that take the path as
  // requested: the link itself (readlink), its text (symlink) or its resolution (realpath).
  bool ReadAsRequested(std::string_view field, const std::string& text, FsPath& path) {
    // The resolution is checked on a copy, so path keeps its requested, unresolved form while its
    // target must still pass the read checks.
    if (!Rules(field, text, false, path)) return false;
    FsPath target = path;
    return ReadTarget(field, target);
  }

 private:
  bool use(std::string_view field, Result<FsPath> checked, FsPath& path) {
    if (!checked) return refuse(field, checked.error());
    path = std::move(*checked);
    return true;
  }
  bool refuse(std::string_view field, const Error& err) {
    response_.Success = false;
    // Only the first refusal is recorded, since every caller chains its checks with && and stops
    // at the first false.
    response_.Error = fmt::format("invalid {}: {}", field, err);
    return false;
  }

  const DriveTable& drives_;
  FileResponse& response_;
};

constexpr std::string_view kPath = "path";
constexpr std::string_view kNewPath = "new_path";

}  // namespace

FileResponse ProcessMessage(const DriveTable& drives, const FileMessage& message) {
  FileResponse response;
  response.ID = message.ID;
  // The std::string converts to string_view for the lookup; the map's keys point at literals,
  // which live for the whole program.
  const auto found = operations().find(message.Type);
  if (found == operations().end()) {
    // Success is left as constructed, both here and for the offset error.
    response.Error = fmt::format("unknown command: {}", message.Type);
    return response;
  }
  const Operation operation = found->second;
  // Offset is checked only for read and write, the operations that take it.
  if ((operation == Operation::Read || operation == Operation::Write) && message.Offset < 0) {
    response.Error = "offset must be non-negative";
    return response;
  }

  PathChecks check(drives, response);
  FsPath path;
  FsPath newPath;
  switch (operation) {
    case Operation::List:
      if (check.Read(kPath, message.Path, path)) HandleList(path, response);
      break;
    case Operation::Stat:
      if (check.Read(kPath, message.Path, path)) HandleStat(path, response);
      break;
    case Operation::Read:
      if (check.Read(kPath, message.Path, path)) HandleRead(path, message.Offset, message.Length, response);
      break;
    case Operation::Write:
      // WriteTarget follows a symbolic link, so write and chmod act on what the link points to.
      if (check.Rules(kPath, message.Path, true, path) && check.WriteTarget(kPath, path)) {
        HandleWrite(path, message, response);
      }
      break;
    case Operation::Mkdir:
      if (check.Rules(kPath, message.Path, true, path) && check.WriteCandidate(kPath, path, message.Recursive)) {
        HandleMkdir(drives, path, message.Recursive, response);
      }
      break;
    case Operation::Rmdir:
      if (check.Rules(kPath, message.Path, true, path) && check.WriteCandidate(kPath, path))
        HandleRmdir(path, response);
      break;
    case Operation::Remove:
      if (check.Rules(kPath, message.Path, true, path) && check.WriteCandidate(kPath, path))
        HandleRemove(path, response);
      break;
    case Operation::Rename:
      // Both paths pass the rules before either is resolved, so a malformed new_path is reported
      // before any problem with where path leads.
      if (check.Rules(kPath, message.Path, true, path) && check.Rules(kNewPath, message.NewPath, true, newPath) &&
          check.WriteCandidate(kPath, path) && check.WriteCandidate(kNewPath, newPath)) {
        HandleRename(path, newPath, response);
      }
      break;
    case Operation::Chmod:
      if (check.Rules(kPath, message.Path, true, path) && check.WriteTarget(kPath, path)) {
        HandleChmod(path, message.Mode, response);
      }
      break;
    case Operation::Readlink:
      if (check.ReadAsRequested(kPath, message.Path, path))
        HandleReadlink(drives, ResolvedEntry(drives, path), response);
      break;
    case Operation::Symlink:
      // path is the link's target, checked as readable as requested; new_path is where the link
      // itself is created.
      if (check.ReadAsRequested(kPath, message.Path, path) && check.Rules(kNewPath, message.NewPath, true, newPath) &&
          check.WriteCandidate(kNewPath, newPath)) {
        HandleSymlink(path, newPath, response);
      }
      break;
    case Operation::Realpath:
      if (check.ReadAsRequested(kPath, message.Path, path)) HandleRealpath(drives, path, response);
      break;
    case Operation::Pwd:
      // Pwd and ListDrives take no path, so no check runs before them.
      HandlePwd(drives, response);
      break;
    case Operation::ListDrives:
      ListAvailableDrives(drives, response);
      break;
  }
  return response;
}

}  // namespace corvane::fileserver
