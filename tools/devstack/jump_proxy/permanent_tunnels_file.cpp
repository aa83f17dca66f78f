/*
 * Reads the permanent tunnels file afresh on each call and parses it as JSON, which must be an
 * array. PermanentTunnelDestination scans the array in order. Entries that are not objects or lack
 * a matching string "tunnel_uuid" are skipped. The first match decides, and fails if its
 * "destination_agent_uuid" is missing, not a string or empty.
 */
#include "jump_proxy/permanent_tunnels_file.h"

#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>

namespace corvane::devstack {

Result<boost::json::array> ReadPermanentTunnelsFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("cannot read {}", path);
  std::ostringstream text;
  text << in.rdbuf();
  ErrorCode ec;
  boost::json::value value = boost::json::parse(text.str(), ec);
  if (ec) return Errorf("{}: {}", path, ec.message());
  if (!value.is_array()) return Errorf("{}: not a JSON array", path);
  return std::move(value.as_array());
}

Result<std::string> PermanentTunnelDestination(const std::string& path, const std::string& tunnelUUID) {
  // An empty path means no permanent tunnels file was given.
  if (path.empty()) return Error::New("no permanent tunnels configured");
  auto tunnels = ReadPermanentTunnelsFile(path);
  if (!tunnels.ok()) return tunnels.error();
  for (const auto& entry : *tunnels) {
    const auto* tunnel = entry.if_object();
    if (tunnel == nullptr) continue;
    const auto* uuid = tunnel->if_contains("tunnel_uuid");
    if (uuid == nullptr || !uuid->is_string() || uuid->get_string() != tunnelUUID) continue;
    const auto* destination = tunnel->if_contains("destination_agent_uuid");
    if (destination == nullptr || !destination->is_string() || destination->get_string().empty()) {
      return Errorf("permanent tunnel {} has no destination agent", tunnelUUID);
    }
    return std::string(destination->get_string());
  }
  return Errorf("unknown permanent tunnel {}", tunnelUUID);
}

}  // namespace corvane::devstack
