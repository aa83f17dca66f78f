/*
 * Converts between the file service's JSON messages and its structs. A request object is first
 * reduced to its known keys under their canonical names, matched without regard to ASCII case.
 * Each field is then read with a typed reader, stopping at the first error. Responses always carry
 * id and success, and the other members are added only when they have content. FormatModeString
 * renders a mode word as type letters followed by nine permission letters.
 */
#include "fileserver/protocol.h"

#include <array>
#include <boost/json/object.hpp>
#include <string_view>
#include <utility>

#include "json/read.h"
#include "json/write.h"

namespace corvane::fileserver {

namespace {

// The request's keys; a member whose name equals one of them without regard to case
// sets that field, the last such member winning.
constexpr std::array<std::string_view, 10> kRequestKeys = {"id",     "type", "path",     "data",      "offset",
                                                           "length", "mode", "new_path", "recursive", "os_family"};

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The members of object under their canonical key names; unknown keys dropped.
boost::json::object canonicalMembers(const boost::json::object& object) {
  boost::json::object out;
  for (const auto& member : object) {
    for (std::string_view key : kRequestKeys) {
      if (equalFoldASCII(member.key(), key)) {
        // Assigning to the same canonical key replaces the earlier value, so among "Path" and
        // "PATH" the one later in the object wins.
        out[key] = member.value();
        break;
      }
    }
  }
  return out;
}

std::string_view kindWord(const boost::json::value& value) {
  // The caller handles null and objects before calling here, so whatever is not an array, string
  // or bool is a number.
  if (value.is_array()) return "array";
  if (value.is_string()) return "string";
  if (value.is_bool()) return "bool";
  return "number";
}

Error readUint32(const boost::json::object& object, std::string_view key, uint32_t& out) {
  uint64_t wide = out;
  if (Error err = json::ReadUint64(object, key, wide)) return err;
  // ReadUint64 takes up to 64 bits, so values of 4294967296 and above are refused here.
  if (wide > 0xFFFFFFFFu) return Errorf("json: cannot unmarshal number {} into field \"{}\" of type uint32", wide, key);
  out = static_cast<uint32_t>(wide);
  return {};
}

boost::json::object encodeFileInfo(const FileInfo& info) {
  boost::json::object o;
  o["name"] = info.Name;
  o["path"] = info.Path;
  o["size"] = info.Size;
  o["mode"] = info.Mode;
  o["mode_string"] = info.ModeString;
  o["is_dir"] = info.IsDir;
  o["mod_time_at"] = info.ModTimeAt;
  json::PutOmitEmpty(o, "user", boost::json::string(info.User));
  json::PutOmitEmpty(o, "group", boost::json::string(info.Group));
  json::PutOmitEmpty(o, "link_target", boost::json::string(info.LinkTarget));
  return o;
}

boost::json::object encodeDriveInfo(const DriveInfo& drive) {
  boost::json::object o;
  o["letter"] = drive.Letter;
  o["path"] = drive.Path;
  o["label"] = drive.Label;
  o["type"] = drive.Type;
  return o;
}

}  // namespace

std::string FormatModeString(uint32_t mode) {
  static constexpr std::string_view kTypeLetters = "dalTLDpSugct?";
  std::string out;
  for (std::size_t i = 0; i < kTypeLetters.size(); ++i) {
    // Bit 31 maps to the first letter 'd', bit 30 to 'a', and so on down to bit 19 for '?'; with
    // no type bit set, the type column is "-". For example, bit 31 with 0755 gives "drwxr-xr-x",
    // and 0644 alone gives "-rw-r--r--".
    if (mode & (1u << (31 - i))) out += kTypeLetters[i];
  }
  if (out.empty()) out = "-";
  static constexpr std::string_view kPermLetters = "rwxrwxrwx";
  for (std::size_t i = 0; i < kPermLetters.size(); ++i) {
    out += (mode & (1u << (8 - i))) ? kPermLetters[i] : '-';
  }
  return out;
}

Result<FileMessage> DecodeFileMessage(const boost::json::value& value) {
  FileMessage message;
  // A JSON null decodes to a message with every field at its default.
  if (value.is_null()) return message;
  if (!value.is_object()) return Errorf("json: cannot unmarshal {} into a file request", kindWord(value));
  const boost::json::object members = canonicalMembers(value.get_object());
  Error err;
  if (!err) err = json::ReadString(members, "id", message.ID);
  if (!err) err = json::ReadString(members, "type", message.Type);
  if (!err) err = json::ReadString(members, "path", message.Path);
  if (!err) err = json::ReadString(members, "data", message.Data);
  if (!err) err = json::ReadInt64(members, "offset", message.Offset);
  if (!err) err = json::ReadInt64(members, "length", message.Length);
  if (!err) err = readUint32(members, "mode", message.Mode);
  if (!err) err = json::ReadString(members, "new_path", message.NewPath);
  if (!err) err = json::ReadBool(members, "recursive", message.Recursive);
  if (!err) err = json::ReadString(members, "os_family", message.OSFamily);
  // The reads run in a fixed order and each is skipped once one fails, so only the first error is
  // returned.
  if (err) return err;
  return message;
}

std::string EncodeFileResponse(const FileResponse& response) {
  boost::json::object o;
  o["id"] = response.ID;
  o["success"] = response.Success;
  json::PutOmitEmpty(o, "error", boost::json::string(response.Error));
  json::PutOmitEmpty(o, "data", boost::json::string(response.Data));
  // Empty lists and an unset info are left out entirely rather than written as empty values.
  if (!response.Files.empty()) {
    boost::json::array files;
    files.reserve(response.Files.size());
    for (const auto& info : response.Files) files.emplace_back(encodeFileInfo(info));
    o["files"] = std::move(files);
  }
  if (response.Info) o["info"] = encodeFileInfo(*response.Info);
  if (!response.Drives.empty()) {
    boost::json::array drives;
    for (const auto& drive : response.Drives) drives.emplace_back(encodeDriveInfo(drive));
    o["drives"] = std::move(drives);
  }
  // Only non-finite numbers fail to serialise, and a response holds none.
  return json::Serialize(o).value();
}

}  // namespace corvane::fileserver
