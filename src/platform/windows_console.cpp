/*
 * Builds, as plain strings and with no system calls, everything a Windows console session is
 * launched from. Shell choice goes through the ShellLookup callbacks: DetectPowerShellExe picks an
 * executable, and the PowerShell shell functions and CmdFallbackShell pair it with arguments. The
 * PowerShell ones carry a script from InteractiveInitScript or PipeReplScript, packed by
 * EncodePowerShellCommand through Utf16. BuildCommandLine quotes such pieces with EscapeArg and
 * EscapeArgs, while BuildWindowsEnv lists the environment and BuildEnvBlock turns that list into
 * the UTF-16 block. No state is kept between calls.
 */
#include "platform/windows_console.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/beast/core/detail/base64.hpp>

#include "core/unicode.h"

namespace corvane::platform {

namespace {

// StartSize lowers any larger column or row count to this value, 32767 being the largest a signed
// 16-bit field holds.
constexpr uint16_t kMaxConsoleDimension = 32767;  // a console size is a signed 16-bit pair

// Prefixed to both scripts, it sets console input, output and PowerShell's $OutputEncoding to
// UTF-8 without a byte-order mark ($false); the try/catch lets the rest of the script run where a
// host refuses these settings.
constexpr char kUtf8Statement[] =
    "try{$u=New-Object System.Text.UTF8Encoding($false);[Console]::OutputEncoding=$u;"
    "[Console]::InputEncoding=$u;$OutputEncoding=$u}catch{}";

// An empty argument must be quoted or it would vanish from the command line; any other argument,
// backslashes included, passes unchanged because the C runtime treats backslashes specially only
// before a quote.
bool needsQuotes(std::string_view arg) { return arg.empty() || arg.find_first_of(" \t\"") != std::string_view::npos; }

// A lookup without getEnv behaves as if every variable were unset.
std::string envValue(const ShellLookup& lookup, std::string_view name) {
  return lookup.getEnv ? lookup.getEnv(name) : std::string();
}

}  // namespace

std::string EscapeArg(std::string_view arg) {
  std::string out = "\"";
  // Backslashes are counted rather than copied, because how many to write depends on the character
  // after them.
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // For a\"b, the one pending backslash before the quote is written three times and then the
    // quote; before any other character the pending backslashes are written as counted.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    out.push_back(c);
    backslashes = 0;
  }
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string EscapeArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& arg : args) {
    if (!out.empty()) out.push_back(' ');
    out += needsQuotes(arg) ? EscapeArg(arg) : arg;
  }
  return out;
}

std::string BuildCommandLine(std::string_view executable, const std::vector<std::string>& args) {
  std::string line = EscapeArg(executable);
  if (!args.empty()) line += " " + EscapeArgs(args);
  return line;
}

std::u16string Utf16(std::string_view text) {
  std::u16string out;
  for (std::size_t pos = 0; pos < text.size();) {
    // NextRune advances pos past the bytes it decodes.
    const char32_t rune = NextRune(text, pos);
    if (rune < 0x10000) {
      out.push_back(static_cast<char16_t>(rune));
    } else {
      // A code point above the basic plane becomes a surrogate pair: for U+1F600, v = 0xF600, the
      // high unit is 0xD800 + 0x3D = 0xD83D and the low unit is 0xDC00 + 0x200 = 0xDE00.
      const char32_t v = rune - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    }
  }
  return out;
}

std::string EncodePowerShellCommand(std::string_view script) {
  std::string bytes;
  for (const char16_t unit : Utf16(script)) {
    // The low byte goes first, giving little-endian order: "A" becomes the bytes 41 00, which
    // encode to "QQA=".
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  std::string out(boost::beast::detail::base64::encoded_size(bytes.size()), '\0');
  // The buffer is sized by encoded_size, then trimmed to the count that encode reports having
  // written.
  out.resize(boost::beast::detail::base64::encode(out.data(), bytes.data(), bytes.size()));
  return out;
}

std::string InteractiveInitScript() {
  // PSReadLine is removed and the prompt is redefined globally, each step in its own try/catch so
  // that one failure does not stop the others.
  return std::string(kUtf8Statement) + ";" +
         "try{Remove-Module PSReadLine -Force -ErrorAction SilentlyContinue}catch{}" + ";" +
         "try{function global:prompt{'PS '+$executionContext.SessionState.Path.CurrentLocation.Path+'> '}}catch{}";
}

std::string PipeReplScript() {
  // Lines gather in $buf until the parser reports no incomplete-input errors, with '>> ' as the
  // continuation prompt; a null line (closed input) or a failing console write ends the loop.
  // Output and errors (2>&1) are written line by line through Out-String -Stream, and an
  // exception's message goes to standard error.
  return std::string(kUtf8Statement) + ";" +
         "try{[Console]::TreatControlCAsInput=$false}catch{};"
         "$buf='';"
         "while($true){"
         "try{if($buf -eq ''){[Console]::Out.Write('PS '+(Get-Location).Path+'> ')}"
         "else{[Console]::Out.Write('>> ')};[Console]::Out.Flush()}catch{break};"
         "try{$line=[Console]::In.ReadLine()}catch{break};"
         "if($null -eq $line){break};"
         "if($buf -eq ''){$buf=$line}else{$buf=$buf+\"`n\"+$line};"
         "$tokens=$null;$errs=$null;"
         "[void][System.Management.Automation.Language.Parser]::ParseInput($buf,[ref]$tokens,[ref]$errs);"
         "if(@($errs|Where-Object{$_.IncompleteInput}).Count -gt 0){continue};"
         "$code=$buf;$buf='';"
         "try{& ([ScriptBlock]::Create($code)) 2>&1|Out-String -Stream|ForEach-Object{[Console]::Out.WriteLine($_)};"
         "[Console]::Out.Flush()}catch{[Console]::Error.WriteLine($_.Exception.Message)}"
         "};"
         "try{if($null -ne $LASTEXITCODE){exit $LASTEXITCODE}else{exit 0}}catch{exit 0}";
}

PowerShellChoice DetectPowerShellExe(const ShellLookup& lookup) {
  PowerShellChoice choice;
  // The pwsh found on the search path is only recorded for the caller's warning; nothing below
  // chooses it.
  if (lookup.findPwshOnPath) choice.ignoredPathPwsh = lookup.findPwshOnPath();
  // The first existing file wins, in this order: 7 then 6 under ProgramFiles, then 7 then 6 under
  // ProgramFiles(x86). A lookup without isFile matches none of them.
  for (const char* variable : {"ProgramFiles", "ProgramFiles(x86)"}) {
    const std::string base = envValue(lookup, variable);
    if (base.empty()) continue;
    for (const char* relative : {"PowerShell\\7\\pwsh.exe", "PowerShell\\6\\pwsh.exe"}) {
      const std::string candidate = base + "\\" + relative;
      if (lookup.isFile && lookup.isFile(candidate)) {
        choice.executable = candidate;
        return choice;
      }
    }
  }
  const std::string systemRoot = envValue(lookup, "SystemRoot");
  // This path is not checked with isFile. An empty SystemRoot leaves the bare name, which the
  // system's own search must then resolve.
  choice.executable =
      systemRoot.empty() ? "powershell.exe" : systemRoot + "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
  return choice;
}

std::string UntrustedPwshWarning(std::string_view path) {
  std::string quoted = "\"";
  // The path is shown quoted, with each backslash and quote escaped, so C:\x\pwsh.exe prints as
  // "C:\\x\\pwsh.exe".
  for (const char c : path) {
    if (c == '\\' || c == '"') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return fmt::format(
      "[SECURITY] Ignoring pwsh.exe found at untrusted PATH location {}; install PowerShell 7 under "
      "%ProgramFiles%\\PowerShell to enable PS7 sessions",
      quoted);
}

std::optional<ShellCommand> PowerShellPipeShell(const ShellLookup& lookup) {
  const std::string exe = DetectPowerShellExe(lookup).executable;
  // Both isAbsolute and isFile must be present and true. The bare "powershell.exe" fallback fails
  // isAbsolute, which gives nullopt.
  if (!lookup.isAbsolute || !lookup.isAbsolute(exe) || !lookup.isFile || !lookup.isFile(exe)) return std::nullopt;
  return ShellCommand{.executable = exe,
                      .args = {"-NoLogo", "-NoProfile", "-EncodedCommand", EncodePowerShellCommand(PipeReplScript())}};
}

ShellCommand PowerShellConsoleShell(const ShellLookup& lookup) {
  // -NoExit keeps PowerShell interactive after the init script has run.
  return {.executable = DetectPowerShellExe(lookup).executable,
          .args = {"-NoLogo", "-NoProfile", "-NoExit", "-EncodedCommand",
                   EncodePowerShellCommand(InteractiveInitScript())}};
}

ShellCommand CmdFallbackShell(const ShellLookup& lookup) {
  std::string exe = envValue(lookup, "COMSPEC");
  if (exe.empty()) {
    std::string root = envValue(lookup, "SystemRoot");
    // With neither COMSPEC nor SystemRoot set, C:\Windows is assumed.
    if (root.empty()) root = "C:\\Windows";
    exe = root + "\\System32\\cmd.exe";
  }
  // /Q turns command echo off.
  return {.executable = exe, .args = {"/Q"}};
}

std::vector<std::string> BuildWindowsEnv(const ConsoleEnvInputs& in) {
  std::vector<std::string> env = in.processEnv;
  // The client's variables are appended after the process's own, so a name may appear twice;
  // nothing is removed.
  for (const auto& [name, value] : in.envVars) env.push_back(name + "=" + value);
  // Without pseudo-consoles, output travels through pipes, so TERM=dumb and NO_COLOR=1 ask
  // programs for plain text.
  if (!in.pseudoConsoles) {
    env.insert(env.end(), {"TERM=dumb", "NO_COLOR=1", "POWERSHELL_DISTRIBUTION_CHANNEL=Corvane-Pipe-REPL"});
  } else {
    // An empty terminal type from the client becomes xterm-256color.
    env.push_back("TERM=" + (in.termType.empty() ? std::string("xterm-256color") : in.termType));
  }
  // The account entries are added only when both the name and the home are known.
  if (in.accountName && in.accountHome) {
    env.push_back("USERNAME=" + *in.accountName);
    env.push_back("USERPROFILE=" + *in.accountHome);
  }
  env.insert(env.end(),
             {"TAV_SESSION=" + in.tunnelSessionID, "SSH_TAV_HOST_UUID=" + in.hostUUID, "SSH_TAV_USER=" + in.email,
              "SSH_TAV_USER_UUID=" + in.userUuid, "POWERSHELL_TELEMETRY_OPTOUT=1", "POWERSHELL_UPDATECHECK=Off",
              "DOTNET_CLI_TELEMETRY_OPTOUT=1"});
  return env;
}

std::u16string BuildEnvBlock(const std::vector<std::string>& entries) {
  std::u16string block;
  for (const std::string& entry : entries) {
    // An entry holding a NUL would be cut at that point when the block is read, so the whole entry
    // is dropped.
    if (entry.find('\0') != std::string::npos) continue;
    block += Utf16(entry);
    block.push_back(u'\0');
  }
  // This NUL, after the last entry's own, ends the block; an empty list gives a single NUL.
  block.push_back(u'\0');
  return block;
}

std::string TranslateConsoleInput(std::string_view input) {
  std::string out(input);
  // Every 0x7F byte becomes 0x08.
  std::replace(out.begin(), out.end(), '\x7F', '\x08');
  return out;
}

ConsoleSize StartSize(uint32_t cols, uint32_t rows) {
  auto dimension = [](uint32_t value, uint16_t fallback) {
    // 0 counts as unknown: StartSize(0, 0) gives 80 by 24, and StartSize(40000, 50) gives 32767 by
    // 50.
    if (value == 0) return fallback;
    return static_cast<uint16_t>(std::min<uint32_t>(value, kMaxConsoleDimension));
  };
  return {.cols = dimension(cols, 80), .rows = dimension(rows, 24)};
}

std::string TerminationNotice(int exitCode) {
  // The leading blank lines set the notice apart from the session's last output.
  return fmt::format("\r\n\r\n[Session terminated with exit code {}]\r\n", exitCode);
}

}  // namespace corvane::platform
