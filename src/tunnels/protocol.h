#pragma once
// The session protocols the agent names. A request's protocol text is parsed once, where
// the request arrives; the code after that decides on the enumeration, never on the
// text (the text stays on the session for its log lines).

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::tunnels {

enum class SessionProtocol { kSSH, kRDP, kTelnet, kTCP, kTCPForward, kWeb, kDBClient, kShell, kPowerShell };

// The protocol a text names exactly (lower case, as the agent sends it); none for any
// other text.
std::optional<SessionProtocol> ParseSessionProtocol(std::string_view name);

// What serves the streams of a session that is not in shell mode.
enum class SessionService { kTCPForwarding, kSOCKS5Proxy, kNone };
SessionService ServiceFor(SessionProtocol protocol);

// The target port a session of this protocol uses when its target names none (0: none).
uint16_t DefaultTargetPort(SessionProtocol protocol);

}  // namespace corvane::tunnels
