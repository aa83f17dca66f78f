/*
 * Encodes outgoing file requests as newline-ended JSON and decodes incoming responses, including
 * their nested file and drive records. Decoding reads each member through the json readers in a
 * fixed order and stops at the first member of the wrong type. Nested lists and objects are walked
 * with the helpers below, which treat absent and null the same. A failure inside a nested record
 * is wrapped with the name of the member it came from.
 */
#include "files/records.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <string_view>
#include <utility>

#include "json/read.h"
#include "json/write.h"

namespace corvane::devstack {

namespace {

using fileserver::DriveInfo;
using fileserver::FileInfo;
using fileserver::FileResponse;

Error readUint32(const boost::json::object& object, std::string_view key, uint32_t& out) {
  // wide starts as out, so when ReadUint64 leaves it unchanged the narrowing below writes back the
  // same value.
  uint64_t wide = out;
  if (Error err = json::ReadUint64(object, key, wide)) return err;
  // 4294967295 fits and is stored; 4294967296 is rejected rather than wrapped to 0.
  if (wide > UINT32_MAX) return Errorf("\"{}\" out of range: {}", key, wide);
  out = static_cast<uint32_t>(wide);
  return {};
}

// The member key as an object, or nullptr when absent or null.
Result<const boost::json::object*> readObject(const boost::json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (value == nullptr || value->is_null()) return static_cast<const boost::json::object*>(nullptr);
  if (!value->is_object()) return Errorf("\"{}\" is not an object", key);
  return &value->get_object();
}

// The objects of the array member key; none when absent or null.
Result<std::vector<const boost::json::object*>> readObjects(const boost::json::object& object, std::string_view key) {
  std::vector<const boost::json::object*> out;
  const auto* value = object.if_contains(key);
  if (value == nullptr || value->is_null()) return out;
  if (!value->is_array()) return Errorf("\"{}\" is not an array", key);
  // One non-object element fails the whole list; the pointers gathered so far are dropped with
  // out.
  for (const auto& element : value->get_array()) {
    if (!element.is_object()) return Errorf("an element of \"{}\" is not an object", key);
    out.push_back(&element.get_object());
  }
  return out;
}

Result<FileInfo> decodeFileInfo(const boost::json::object& o) {
  FileInfo info;
  Error err;
  // Each read runs only while err is empty, so the first failure skips the rest and is what the
  // caller sees.
  if (!err) err = json::ReadString(o, "name", info.Name);
  if (!err) err = json::ReadString(o, "path", info.Path);
  if (!err) err = json::ReadInt64(o, "size", info.Size);
  if (!err) err = readUint32(o, "mode", info.Mode);
  if (!err) err = json::ReadString(o, "mode_string", info.ModeString);
  if (!err) err = json::ReadBool(o, "is_dir", info.IsDir);
  if (!err) err = json::ReadString(o, "mod_time_at", info.ModTimeAt);
  if (!err) err = json::ReadString(o, "user", info.User);
  if (!err) err = json::ReadString(o, "group", info.Group);
  if (!err) err = json::ReadString(o, "link_target", info.LinkTarget);
  if (err) return err;
  return info;
}

Result<DriveInfo> decodeDriveInfo(const boost::json::object& o) {
  DriveInfo drive;
  Error err;
  if (!err) err = json::ReadString(o, "letter", drive.Letter);
  if (!err) err = json::ReadString(o, "path", drive.Path);
  if (!err) err = json::ReadString(o, "label", drive.Label);
  if (!err) err = json::ReadString(o, "type", drive.Type);
  if (err) return err;
  return drive;
}

}  // namespace

// id, type and path are always written, even when empty; the rest follow PutOmitEmpty.
std::string EncodeFileMessage(const fileserver::FileMessage& message) {
  boost::json::object o;
  o["id"] = message.ID;
  o["type"] = message.Type;
  o["path"] = message.Path;
  json::PutOmitEmpty(o, "data", boost::json::string(message.Data));
  json::PutOmitEmpty(o, "offset", message.Offset);
  json::PutOmitEmpty(o, "length", message.Length);
  json::PutOmitEmpty(o, "mode", message.Mode);
  json::PutOmitEmpty(o, "new_path", boost::json::string(message.NewPath));
  json::PutOmitEmpty(o, "recursive", message.Recursive);
  json::PutOmitEmpty(o, "os_family", boost::json::string(message.OSFamily));
  // Only non-finite numbers fail to serialise, and a request holds none.
  return json::Serialize(o).value() + "\n";
}

Result<FileResponse> DecodeFileResponse(const boost::json::value& value) {
  // Arrays, strings and other non-objects are rejected before any member is read.
  if (!value.is_object()) return Error::New("a response is not a JSON object");
  const boost::json::object& o = value.get_object();
  FileResponse response;
  Error err;
  if (!err) err = json::ReadString(o, "id", response.ID);
  if (!err) err = json::ReadBool(o, "success", response.Success);
  if (!err) err = json::ReadString(o, "error", response.Error);
  if (!err) err = json::ReadString(o, "data", response.Data);
  // The scalar members are all read before the nested ones, so a bad scalar is reported even when
  // the lists are also bad.
  if (err) return err;

  auto files = readObjects(o, "files");
  if (!files.ok()) return files.error();
  for (const auto* member : *files) {
    auto info = decodeFileInfo(*member);
    // Wrapf names only the member, not which element of it failed; the response decoded so far is
    // discarded.
    if (!info.ok()) return Wrapf(info.error(), "files");
    response.Files.push_back(std::move(*info));
  }
  auto info = readObject(o, "info");
  if (!info.ok()) return info.error();
  // nullptr means info was absent or null, so response.Info keeps its default.
  if (*info != nullptr) {
    auto decoded = decodeFileInfo(**info);
    if (!decoded.ok()) return Wrapf(decoded.error(), "info");
    response.Info = std::move(*decoded);
  }
  auto drives = readObjects(o, "drives");
  if (!drives.ok()) return drives.error();
  for (const auto* member : *drives) {
    auto drive = decodeDriveInfo(*member);
    if (!drive.ok()) return Wrapf(drive.error(), "drives");
    response.Drives.push_back(std::move(*drive));
  }
  return response;
}

}  // namespace corvane::devstack
