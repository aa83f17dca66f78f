/*
 * Checks the server's request rules table by table. The rules are: which environment variable
 * names are blocked, how terminal sizes are defaulted and clamped, and which signal names map to
 * numbers. Also covered are how a command allowlist matches, the constant-time comparison of
 * strings, and how a session ID becomes an agent directory name.
 */
#include "ssh/request_rules.h"

#include <gtest/gtest.h>

#include <csignal>

namespace corvane::ssh {
namespace {

TEST(EnvNames, BlockedNamesInAnyCaseAndOthersAllowed) {
  const struct {
    const char* name;
    bool blocked;
  } cases[] = {
      {"PATH", true},    {"path", true},       {"PaTh", true},   {"LD_PRELOAD", true},  {"ld_library_path", true},
      {"HOME", true},    {"USER", true},       {"SHELL", true},  {"COMSPEC", true},     {"PSModulePath", true},
      {"PATHEXT", true}, {"SystemRoot", true}, {"windir", true}, {"SYSTEMDRIVE", true}, {"LANG", false},
      {"LC_ALL", false}, {"PATH2", false},     {"", false},      {"MY_PATH", false},
  };
  // PATH2 and MY_PATH pass while path and PaTh are blocked, so the match is on the whole name with
  // case ignored.
  for (const auto& c : cases) EXPECT_EQ(IsBlockedEnvName(c.name), c.blocked) << c.name;
}

// Each dimension is handled on its own. 0 becomes 80 columns or 24 rows, anything above 9999
// becomes 9999, and values from 1 to 9999 stay as given.
TEST(WindowSize, ZeroBecomesDefaultAndLargeIsClamped) {
  const struct {
    uint32_t cols, rows, wantCols, wantRows;
  } cases[] = {
      {0, 0, 80, 24},           {20000, 50, 9999, 50}, {120, 10000, 120, 9999},
      {9999, 9998, 9999, 9998}, {1, 1, 1, 1},          {0xFFFFFFFF, 0, 9999, 24},
  };
  for (const auto& c : cases) {
    const TerminalSize size = ClampWindowSize(c.cols, c.rows);
    EXPECT_EQ(size.cols, c.wantCols) << c.cols;
    EXPECT_EQ(size.rows, c.wantRows) << c.rows;
  }
}

TEST(Signals, OnlyIntTermAndKillByExactName) {
  EXPECT_EQ(SignalNumber("INT"), SIGINT);
  EXPECT_EQ(SignalNumber("TERM"), SIGTERM);
  EXPECT_EQ(SignalNumber("KILL"), 9);  // SIGKILL everywhere; Windows' C library has no name for it
  // The SIG prefix, lower case and any other signal all give no number.
  for (const char* name : {"SIGINT", "int", "HUP", "USR1", ""}) EXPECT_FALSE(SignalNumber(name)) << name;
}

TEST(CommandAllowlist, EmptyAllowsAllOtherwiseExactMatch) {
  EXPECT_TRUE(IsCommandAllowed({}, "anything at all"));
  const std::vector<std::string> allowed = {"uptime", "ls -l"};
  EXPECT_TRUE(IsCommandAllowed(allowed, "uptime"));
  EXPECT_TRUE(IsCommandAllowed(allowed, "ls -l"));
  // Matching is on the whole string with case kept, so a command with another appended after a
  // semicolon does not pass.
  for (const char* command : {"UPTIME", "uptime ", "ls", "ls -l; rm x", ""}) {
    EXPECT_FALSE(IsCommandAllowed(allowed, command)) << command;
  }
}

TEST(ConstantTimeEqual, LengthAndEveryByteCount) {
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "Secret"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret "));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secre"));
  // Sized string_views keep the embedded NUL, so the bytes after it are still compared.
  EXPECT_FALSE(ConstantTimeEqual(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

// Only letters, digits, underscore and hyphen are kept; everything else is dropped, including the
// bytes of non-ASCII characters. An empty result becomes agent. The kept text is cut to 64
// characters after filtering: 70 dots then ok leaves ok, not an empty cut.
TEST(AgentDirectory, PrefixKeepsSafeCharactersOfTheSessionID) {
  const struct {
    std::string id;
    std::string want;
  } cases[] = {
      {"pipe-1734400000", "ssh-agent-pipe-1734400000"},
      {"10.0.0.1:22-17", "ssh-agent-1000122-17"},
      {"a_b-C/../d", "ssh-agent-a_b-Cd"},
      {"\xc3\xa9t\xc3\xa9", "ssh-agent-t"},
      {"/:.", "ssh-agent-agent"},
      {"", "ssh-agent-agent"},
      {std::string(70, 'x') + "yz", "ssh-agent-" + std::string(64, 'x')},
      {std::string(70, '.') + "ok", "ssh-agent-ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(AgentDirectoryPrefix(c.id), c.want) << c.id;
}

}  // namespace
}  // namespace corvane::ssh
