#pragma once
// The server's decisions on channel requests that need no I/O: which environment names
// a client may not set, how a terminal size is clamped, which signals are delivered,
// whether a command may run, and how secrets are compared.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::ssh {

// True for the names a client may not set through "env" (compared upper-cased).
bool isBlockedEnvName(std::string_view name);

// A "window-change" size: 0 becomes the default (80 columns, 24 rows), 10000 or more 9999.
struct TerminalSize {
  uint32_t cols = 0;
  uint32_t rows = 0;
};
TerminalSize clampWindowSize(uint32_t cols, uint32_t rows);

// The signal number of "INT", "TERM" or "KILL" (exact, without "SIG"); none otherwise.
std::optional<int> signalNumber(std::string_view name);

// With an empty allowlist every command may run; otherwise it must equal an entry.
bool isCommandAllowed(const std::vector<std::string>& allowed, std::string_view command);

// The start of an agent-forwarding directory's name: "ssh-agent-" and the session ID's
// ASCII letters, digits, "-" and "_", cut to 64 characters ("agent" when none is left).
std::string agentDirectoryPrefix(std::string_view sessionID);

// Equal lengths are compared over every byte without an early exit.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace corvane::ssh
