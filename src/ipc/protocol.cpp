/*
 * Turns the registration and heartbeat payloads into JSON values. It decodes the agent's replies
 * with the lenient field readers, so absent or null keys keep their defaults.
 */
#include "ipc/protocol.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "json/read.h"

namespace corvane::ipc {

boost::json::value RegisterRequest::ToJSON() const {
  boost::json::array types;
  for (const auto& t : MessageTypes) types.emplace_back(t);
  boost::json::object o;
  o["name"] = Name;
  o["version"] = Version;
  o["pid"] = PID;
  o["message_types"] = std::move(types);
  return o;
}

Result<Response> DecodeResponse(std::string_view raw) {
  auto object = json::ParseObject(raw);
  if (!object) return object.error();
  Response r;
  // All three reads run before any is checked, and the first failure in list order is returned. A
  // missing "success" leaves Success false.
  for (auto err : {json::ReadString(*object, "id", r.ID), json::ReadBool(*object, "success", r.Success),
                   json::ReadString(*object, "error", r.Error)}) {
    if (err) return err;
  }
  std::string_view data;
  // Data keeps the raw text of "data" from the reply bytes; it stays empty without the key.
  if (json::RawMember(raw, "data", data)) r.Data = data;
  return r;
}

Result<RegisterResponse> DecodeRegisterResponse(std::string_view raw) {
  auto object = json::ParseObject(raw);
  if (!object) return object.error();
  RegisterResponse r;
  for (auto err : {json::ReadBool(*object, "success", r.Success), json::ReadString(*object, "error", r.Error),
                   json::ReadString(*object, "agent_version", r.AgentVersion)}) {
    if (err) return err;
  }
  return r;
}

boost::json::value HeartbeatRequest::ToJSON() const {
  boost::json::object o;
  o["name"] = Name;
  // The timestamp travels as an RFC 3339 string with nanoseconds.
  o["timestamp"] = FormatRFC3339Nano(Timestamp);
  return o;
}

}  // namespace corvane::ipc
