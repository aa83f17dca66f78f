/*
 * Maps the protocol text the agent sends to the enumeration, and maps each protocol to the service
 * that serves its streams and to its default target port.
 */
#include "tunnels/protocol.h"

#include <array>
#include <utility>

namespace corvane::tunnels {

std::optional<SessionProtocol> ParseSessionProtocol(std::string_view name) {
  // The match is exact and case-sensitive, so "SSH" or "ssh " yields nullopt. It is a linear scan
  // over the nine pairs.
  static constexpr std::array<std::pair<std::string_view, SessionProtocol>, 9> kNames = {{
      {"ssh", SessionProtocol::kSSH},
      {"rdp", SessionProtocol::kRDP},
      {"telnet", SessionProtocol::kTelnet},
      {"tcp", SessionProtocol::kTCP},
      {"tcp-forward", SessionProtocol::kTCPForward},
      {"web", SessionProtocol::kWeb},
      {"dbclient", SessionProtocol::kDBClient},
      {"shell", SessionProtocol::kShell},
      {"powershell", SessionProtocol::kPowerShell},
  }};
  for (const auto& [text, protocol] : kNames) {
    if (text == name) return protocol;
  }
  return std::nullopt;
}

// Shell maps to kNone because shell mode has no stream service. The final return is reached only
// for a value outside the named enumerators.
SessionService ServiceFor(SessionProtocol protocol) {
  switch (protocol) {
    case SessionProtocol::kSSH:
    case SessionProtocol::kRDP:
    case SessionProtocol::kTelnet:
    case SessionProtocol::kTCP:
    case SessionProtocol::kTCPForward:
    case SessionProtocol::kPowerShell:
      return SessionService::kTCPForwarding;
    case SessionProtocol::kWeb:
    case SessionProtocol::kDBClient:
      return SessionService::kSOCKS5Proxy;
    case SessionProtocol::kShell:
      return SessionService::kNone;
  }
  return SessionService::kNone;
}

// PowerShell shares port 22 with SSH. TCP, TCP forwarding, web, database client and shell get 0,
// which means no default.
uint16_t DefaultTargetPort(SessionProtocol protocol) {
  switch (protocol) {
    case SessionProtocol::kRDP:
      return 3389;
    case SessionProtocol::kSSH:
    case SessionProtocol::kPowerShell:
      return 22;
    case SessionProtocol::kTelnet:
      return 23;
    default:
      return 0;
  }
}

}  // namespace corvane::tunnels
