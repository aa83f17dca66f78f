// Console processes on Windows (under Wine here): the command interpreter over pipes and
// in a pseudo-console, with its environment, exit code, termination and resizing.

#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>

#include "platform/windows/pseudo_console.h"
#include "platform/windows/wide_text.h"

namespace corvane::platform {
namespace {

// Lookups against the real process. Environment values are read into a buffer of 32768 units, and
// files are existing entries that are not directories. Only drive-letter forms count as absolute:
// longer than two characters with a colon second, so C:\x passes while C: and \\server\share do
// not. findPwshOnPath always reports none.
ShellLookup systemLookup() {
  return {.getEnv =
              [](std::string_view name) {
                std::array<wchar_t, 32768> value{};
                auto wide = Widen(name);
                if (!wide) return std::string();
                const DWORD n = ::GetEnvironmentVariableW(wide->c_str(), value.data(), value.size());
                // A count of zero means the variable is missing or empty, and a count at least the
                // buffer size means the value did not fit; both give an empty string.
                return n == 0 || n >= value.size() ? std::string() : Narrow({value.data(), n});
              },
          .isFile =
              [](const std::string& path) {
                auto wide = Widen(path);
                const DWORD attributes = wide ? ::GetFileAttributesW(wide->c_str()) : INVALID_FILE_ATTRIBUTES;
                return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
              },
          .isAbsolute = [](const std::string& path) { return path.size() > 2 && path[1] == ':'; },
          .findPwshOnPath = [] { return std::optional<std::string>(); }};
}

// This process's environment, "NAME=value".
std::vector<std::string> processEnv() {
  std::vector<std::string> env;
  wchar_t* block = ::GetEnvironmentStringsW();
  // The block is a run of NUL-terminated entries closed by an empty one; each step skips an entry
  // and its terminator.
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    // An inherited TERM would come first and win over the session's.
    if (std::wstring_view(entry).substr(0, 5) != L"TERM=") env.push_back(Narrow(entry));
  }
  ::FreeEnvironmentStringsW(block);
  return env;
}

// Builds the environment from this process plus GREETING and session ID s-42, at a starting size
// of 100 columns by 30 rows.
ConsoleStart cmdStart(std::vector<std::string> args) {
  const ShellCommand cmd = CmdFallbackShell(systemLookup());
  ConsoleEnvInputs inputs{.processEnv = processEnv(),
                          .envVars = {{"GREETING", "hello there"}},
                          .pseudoConsoles = PseudoConsolesAvailable(),
                          .tunnelSessionID = "s-42"};
  // The interpreter's own arguments go first, so a test's /C and command follow them.
  args.insert(args.begin(), cmd.args.begin(), cmd.args.end());
  return {.executable = cmd.executable,
          .args = std::move(args),
          .env = BuildWindowsEnv(inputs),
          .size = StartSize(100, 30)};
}

std::string readAll(PtyHandle& handle) {
  std::string out;
  std::array<char, 4096> buffer{};
  for (;;) {
    auto n = handle.Read(buffer);
    // A failed read or a zero-byte read both end the loop, taken as the end of the child's output.
    if (!n || *n == 0) return out;
    out.append(buffer.data(), *n);
  }
}

TEST(ConsoleWindows, PipeModeRunsACommandWithItsEnvironmentAndExitCode) {
  // The command echoes three variables and exits with 3; %TERM% comes from the session
  // environment, not from the one this process inherited.
  auto started = PtyHandle::StartWithPipes(cmdStart({"/C", "echo %GREETING% %TAV_SESSION% %TERM%& exit /b 3"}));
  ASSERT_TRUE(started.ok()) << started.error();
  PtyHandle& handle = **started;
  EXPECT_TRUE(handle.PipeMode());
  EXPECT_NE(handle.ProcessID(), 0U);
  const std::string out = readAll(handle);
  // The expected TERM follows whether pseudo-consoles exist, even though this handle uses pipes.
  const std::string term = PseudoConsolesAvailable() ? "xterm-256color" : "dumb";
  EXPECT_NE(out.find("hello there s-42 " + term), std::string::npos) << out;
  const auto code = handle.Wait();
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 3);
  // Each call returns an Error that is true when set: the pipe resize and both closes return none,
  // while the write after closing returns one.
  EXPECT_FALSE(handle.Resize(120, 40)) << "resizing pipes does nothing";
  EXPECT_FALSE(handle.Close());
  EXPECT_FALSE(handle.Close()) << "a second close is harmless";
  EXPECT_TRUE(handle.Write("x"));
}

TEST(ConsoleWindows, PipeModeTakesInputAndTerminates) {
  auto started = PtyHandle::StartWithPipes(cmdStart({}));
  ASSERT_TRUE(started.ok()) << started.error();
  PtyHandle& handle = **started;
  ASSERT_FALSE(handle.Write("echo typed-%TAV_SESSION%\r\n"));
  std::string out;
  std::array<char, 4096> buffer{};
  // Reads until the expanded text typed-s-42 appears; the typed line carries the unexpanded
  // variable, so only the command's output can match.
  while (out.find("typed-s-42") == std::string::npos) {
    auto n = handle.Read(buffer);
    ASSERT_TRUE(n.ok() && *n > 0) << out;
    out.append(buffer.data(), *n);
  }
  EXPECT_FALSE(handle.Terminate());
  const auto code = handle.Wait();
  ASSERT_TRUE(code.ok());
  // A terminated process is expected to report exit code 1, in pipe mode and in a pseudo-console
  // alike.
  EXPECT_EQ(*code, 1);
}

TEST(ConsoleWindows, PseudoConsoleStartsResizesAndTerminates) {
  // Skips rather than fails where the system offers no pseudo-consoles.
  if (!PseudoConsolesAvailable()) GTEST_SKIP() << "no pseudo-consoles on this system";
  auto started = PtyHandle::StartWithConPTY(cmdStart({}));
  ASSERT_TRUE(started.ok()) << started.error();
  PtyHandle& handle = **started;
  EXPECT_FALSE(handle.PipeMode());
  // The 100 columns come from StartSize in cmdStart.
  EXPECT_EQ(handle.Size().cols, 100);
  // Wine 8's pseudo-consoles cannot be resized: there the failure must be reported and
  // the size kept.
  if (const Error resized = handle.Resize(0, 20000)) {
    EXPECT_TRUE(resized.Text().starts_with("ResizePseudoConsole failed: ")) << resized;
    EXPECT_EQ(handle.Size().cols, 100);
    EXPECT_EQ(handle.Size().rows, 30);
  } else {
    // When the resize succeeds, zero columns are expected to become 80 and the 20000 rows to be
    // capped at 9999.
    EXPECT_EQ(handle.Size().cols, 80);
    EXPECT_EQ(handle.Size().rows, 9999);
  }
  EXPECT_FALSE(handle.Terminate());
  const auto code = handle.Wait();
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 1);
  EXPECT_FALSE(handle.Close());
  // After Close the pseudo-console is gone, so a resize returns this error instead of acting.
  EXPECT_EQ(handle.Resize(80, 24).Text(), "pseudo console not initialized");
}

}  // namespace
}  // namespace corvane::platform
