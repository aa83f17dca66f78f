#pragma once
// The jump proxy's command line.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace corvane::devstack {

struct JumpProxyOptions {
  std::string caCertPath;                   // --ca-cert: PEM of the CA that issues every certificate
  std::string caKeyPath;                    // --ca-key: its private key, PEM
  std::vector<std::string> jwts;            // --jwt (repeatable): bearer tokens the REST side accepts
  int connect404s = 0;                      // --connect-404s: 404 answers per session before the 200
  std::string applianceKey;                 // --appliance-key: the agent key the appliance accepts
  std::vector<std::string> deniedSessions;  // --deny-session (repeatable)
  std::chrono::seconds certValidity = std::chrono::minutes(10);  // --cert-validity
  std::string permanentTunnelsPath;                              // --permanent-tunnels: JSON array served as "tunnels"
};

inline constexpr std::string_view kJumpProxyUsage =
    "usage: devstack-jump-proxy --ca-cert PEM --ca-key KEY [--jwt TOKEN]... [--connect-404s N]\n"
    "       [--appliance-key KEY] [--deny-session ID]... [--cert-validity DURATION]\n"
    "       [--permanent-tunnels FILE]\n";

// args without the program name.
Result<JumpProxyOptions> ParseJumpProxyOptions(const std::vector<std::string>& args);

// "90s", "10m", "1h30m": whole seconds, more than zero.
Result<std::chrono::seconds> ParseDuration(std::string_view text);

}  // namespace corvane::devstack
