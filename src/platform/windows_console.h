#pragma once
// What a Windows console session is made of, as text and without I/O: the command line
// (the C runtime's quoting), PowerShell's encoded commands and the scripts sent that
// way, the choice of shell, the environment and its UTF-16 block, and the console's
// input translation and size. Built on every system, so that it is tested everywhere;
// the Windows side (windows/pseudo_console.h) runs what it describes.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::platform {

// The argument in double quotes, with the C runtime's rules: n backslashes before a
// quote become 2n+1 and the quote; n at the end become 2n; others stay as they are.
std::string EscapeArg(std::string_view arg);
// The arguments joined by single blanks, each quoted with EscapeArg only when it is
// empty or holds a blank, a tab or a double quote.
std::string EscapeArgs(const std::vector<std::string>& args);
// The quoted executable, then a blank and EscapeArgs when there are arguments.
std::string BuildCommandLine(std::string_view executable, const std::vector<std::string>& args);

// UTF-16 code units of UTF-8 text (invalid bytes become U+FFFD).
std::u16string Utf16(std::string_view text);

// The script as UTF-16 little-endian bytes in standard, padded Base64: the form of
// PowerShell's "-EncodedCommand".
std::string EncodePowerShellCommand(std::string_view script);

// Run at the start of an interactive PowerShell in a pseudo-console: UTF-8 without a
// byte-order mark for console input, output and piped output; no PSReadLine; the
// prompt "PS <directory>> ".
std::string InteractiveInitScript();
// A read-eval-print loop for PowerShell over plain pipes, where its own console host
// cannot serve: prompts, reads a line, gathers lines until the statement is complete,
// runs it with errors merged into its output, and exits with the last exit code.
std::string PipeReplScript();

// What the shell choice needs of the system.
struct ShellLookup {
  std::function<std::string(std::string_view name)> getEnv;  // empty when unset
  std::function<bool(const std::string& path)> isFile;       // exists and is no directory
  std::function<bool(const std::string& path)> isAbsolute;
  // A "pwsh.exe" on the search path, if any.
  std::function<std::optional<std::string>()> findPwshOnPath;
};

struct PowerShellChoice {
  std::string executable;
  // A pwsh.exe found on the search path and not used: the caller warns about it.
  std::optional<std::string> ignoredPathPwsh;
};

// PowerShell 7, then 6, under "ProgramFiles" then "ProgramFiles(x86)"; else Windows
// PowerShell under "SystemRoot" (not checked); else the bare "powershell.exe". The
// search path is never trusted.
PowerShellChoice DetectPowerShellExe(const ShellLookup& lookup);
// The warning for a pwsh.exe found on the search path.
std::string UntrustedPwshWarning(std::string_view path);

struct ShellCommand {
  std::string executable;
  std::vector<std::string> args;
};
// The pipe read-eval-print shell: only when the detected PowerShell is an absolute path
// to an existing file.
std::optional<ShellCommand> PowerShellPipeShell(const ShellLookup& lookup);
// The interactive PowerShell for a pseudo-console.
ShellCommand PowerShellConsoleShell(const ShellLookup& lookup);
// The command interpreter: "COMSPEC", else "<SystemRoot or C:\Windows>\System32\cmd.exe";
// with "/Q".
ShellCommand CmdFallbackShell(const ShellLookup& lookup);

// What the environment of a console process is built from.
struct ConsoleEnvInputs {
  std::vector<std::string> processEnv;         // this process's own, "NAME=value"
  std::map<std::string, std::string> envVars;  // the client's "env" requests
  bool pseudoConsoles = true;                  // whether this Windows has them
  std::string termType;                        // from "pty-req"
  std::optional<std::string> accountName;      // the local account the user name names
  std::optional<std::string> accountHome;
  std::string tunnelSessionID;
  std::string hostUUID;
  std::string email;
  std::string userUuid;
};
// In order, without removing duplicates: the process's environment, the client's
// variables, the terminal ("TERM=dumb" with colour and the distribution channel off when
// there are no pseudo-consoles), the account, the session's identity, and PowerShell's
// and .NET's telemetry and update checks off.
std::vector<std::string> BuildWindowsEnv(const ConsoleEnvInputs& in);
// The entries without a NUL, each in UTF-16 with its NUL, then one more NUL.
std::u16string BuildEnvBlock(const std::vector<std::string>& entries);

// A pseudo-console reads the DEL key (0x7F) as nothing useful: it goes in as backspace.
std::string TranslateConsoleInput(std::string_view input);

struct ConsoleSize {
  uint16_t cols = 80;
  uint16_t rows = 24;
};
// A console's size at start: 0 becomes 80 columns or 24 rows; no upper clamp (beyond
// what the console's 16-bit fields hold).
ConsoleSize StartSize(uint32_t cols, uint32_t rows);

// What the client sees when the process has ended, before its exit status.
std::string TerminationNotice(int exitCode);

}  // namespace corvane::platform
