/*
 * Implements the channel-request rules that need no I/O: env names are matched against a fixed
 * upper-case blocklist, terminal sizes are clamped, signal names are mapped, the exec allowlist is
 * checked, agent directory prefixes are built and secrets are compared. The functions share no
 * state; each one works only on its arguments and the constants here.
 */
#include "ssh/request_rules.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <csignal>

namespace corvane::ssh {

namespace {

// Entries must stay upper case: IsBlockedEnvName upper-cases the name before the lookup, so a
// lower-case entry here would never match.
constexpr std::array<std::string_view, 12> kBlockedEnvNames = {
    "LD_PRELOAD", "LD_LIBRARY_PATH", "PATH",    "HOME",       "USER",   "SHELL",
    "COMSPEC",    "PSMODULEPATH",    "PATHEXT", "SYSTEMROOT", "WINDIR", "SYSTEMDRIVE"};

#if defined(SIGKILL)
constexpr int kKillSignal = SIGKILL;
#else
// Windows' C library has no SIGKILL; the number is the one POSIX gives it.
constexpr int kKillSignal = 9;
#endif

constexpr uint32_t kDefaultCols = 80;
constexpr uint32_t kDefaultRows = 24;
constexpr uint32_t kMaxDimension = 9999;

// Zero means unset and takes the fallback; anything else is capped, e.g. 12000 gives 9999 and 100
// stays 100.
uint32_t clampDimension(uint32_t value, uint32_t fallback) {
  if (value == 0) return fallback;
  return std::min(value, kMaxDimension);
}

}  // namespace

bool IsBlockedEnvName(std::string_view name) {
  // Upper-cased byte by byte through unsigned char, so negative char values never reach toupper;
  // "path" and "Path" both match PATH.
  std::string upper(name);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return std::find(kBlockedEnvNames.begin(), kBlockedEnvNames.end(), upper) != kBlockedEnvNames.end();
}

TerminalSize ClampWindowSize(uint32_t cols, uint32_t rows) {
  return {.cols = clampDimension(cols, kDefaultCols), .rows = clampDimension(rows, kDefaultRows)};
}

std::optional<int> SignalNumber(std::string_view name) {
  if (name == "INT") return SIGINT;
  if (name == "TERM") return SIGTERM;
  if (name == "KILL") return kKillSignal;
  return std::nullopt;
}

bool IsCommandAllowed(const std::vector<std::string>& allowed, std::string_view command) {
  return allowed.empty() || std::find(allowed.begin(), allowed.end(), command) != allowed.end();
}

// Disallowed characters are dropped, not replaced, e.g. "a/b.c" gives "ssh-agent-abc".
std::string AgentDirectoryPrefix(std::string_view sessionID) {
  constexpr std::size_t kMaxIDLength = 64;
  std::string kept;
  for (const char c : sessionID) {
    const bool asciiAlnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (asciiAlnum || c == '-' || c == '_') kept.push_back(c);
    // Checked after each push, so at most 64 characters are kept, however long the ID is.
    if (kept.size() == kMaxIDLength) break;
  }
  return "ssh-agent-" + (kept.empty() ? std::string("agent") : kept);
}

// Only a length mismatch exits early. Each byte pair's XOR is ORed into diff, which stays 0 only
// when every byte matches.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  }
  return diff == 0;
}

}  // namespace corvane::ssh
