/*
 * Decodes the management API's list of permanent tunnels from a JSON body into
 * PermanentTunnelsResponse. DecodePermanentTunnelsResponse reads the top-level fields, and
 * readObjects then walks "tunnels" through decodeAssignment. For each tunnel's "allowed_targets",
 * decodeAssignment uses readObjects again with decodeTarget.
 */
#include "providers/assignments.h"

#include <fmt/format.h>

#include <boost/json/object.hpp>

#include "json/read.h"

namespace corvane::providers {

namespace {

// The array under key, element by element through decode: absent or null gives none, a
// null element an empty record; anything else than an array of objects is an error.
template <class T, class Decode>
Error readObjects(const boost::json::object& object, std::string_view key, std::vector<T>& out, Decode decode) {
  // Absent and null are treated alike: the vector is left as it was.
  const auto* found = object.if_contains(key);
  if (found == nullptr || found->is_null()) return Error();
  const auto* array = found->if_array();
  if (array == nullptr) return Errorf("json: field \"{}\" is not an array", key);
  for (const auto& element : *array) {
    if (element.is_null()) {
      // A null element still adds a default-constructed record, so the positions match the array.
      out.emplace_back();
      continue;
    }
    if (!element.is_object()) return Errorf("json: an element of \"{}\" is not an object", key);
    auto decoded = decode(element.get_object());
    // The key is prefixed to the element's error, so an error inside a target is wrapped first by
    // "allowed_targets" and then by "tunnels".
    if (!decoded) return Wrapf(decoded.error(), "{}", key);
    out.push_back(std::move(*decoded));
  }
  return Error();
}

Result<permanent::AllowedTarget> decodeTarget(const boost::json::object& object) {
  permanent::AllowedTarget out;
  // The port is read as a string, so ReadString rejects a numeric port.
  for (Error err : {json::ReadString(object, "host", out.Host), json::ReadString(object, "port", out.Port)}) {
    if (err) return err;
  }
  return out;
}

Result<PermanentTunnelAssignment> decodeAssignment(const boost::json::object& object) {
  PermanentTunnelAssignment out;
  // Each read runs, left to right, while the list is built and before the loop checks any result.
  // The error reported is the first failure in this order, and the fields after it have still been
  // filled.
  for (Error err :
       {json::ReadString(object, "tunnel_uuid", out.TunnelUUID), json::ReadString(object, "name", out.Name),
        json::ReadString(object, "org_id", out.OrgID),
        json::ReadString(object, "source_agent_uuid", out.SourceAgentUUID),
        json::ReadString(object, "destination_agent_uuid", out.DestinationAgentUUID),
        json::ReadInt64(object, "local_port", out.LocalPort), json::ReadString(object, "bind_address", out.BindAddress),
        json::ReadString(object, "jump_proxy_uuid", out.JumpProxyUUID),
        json::ReadString(object, "jump_proxy_url", out.JumpProxyURL),
        json::ReadString(object, "jump_proxy_tunnel_url", out.JumpProxyTunnelURL),
        json::ReadString(object, "jwt_token", out.JWTToken), json::ReadString(object, "status", out.Status)}) {
    if (err) return err;
  }
  // The targets are read only after every scalar field has succeeded.
  if (Error err = readObjects(object, "allowed_targets", out.AllowedTargets, decodeTarget)) return err;
  return out;
}

}  // namespace

Result<PermanentTunnelsResponse> DecodePermanentTunnelsResponse(std::string_view body) {
  auto object = json::ParseObject(body);
  if (!object) return object.error();
  PermanentTunnelsResponse out;
  for (Error err :
       {json::ReadBool(*object, "success", out.Success), json::ReadString(*object, "message", out.Message)}) {
    if (err) return err;
  }
  // An absent or null "tunnels" gives an empty list; the caller still checks Success.
  if (Error err = readObjects(*object, "tunnels", out.Tunnels, decodeAssignment)) return err;
  return out;
}

}  // namespace corvane::providers
