#pragma once
// The permanent tunnels the jump proxy knows: a JSON array of assignments in a file,
// read at every use so that tests can change it while the proxy runs.

#include <string>

#include <boost/json/array.hpp>

#include "core/error.h"

namespace corvane::devstack {

Result<boost::json::array> ReadPermanentTunnelsFile(const std::string& path);

// The "destination_agent_uuid" of the tunnel with that "tunnel_uuid" in the file at
// path; an error when there is no file, no such tunnel or no destination.
Result<std::string> PermanentTunnelDestination(const std::string& path, const std::string& tunnelUUID);

}  // namespace corvane::devstack
