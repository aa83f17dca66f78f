// The text pieces of a Windows console session. Built and run on Linux and, in the
// Windows build, under Wine.

#include "platform/windows_console.h"

#include <gtest/gtest.h>

#include <set>

namespace corvane::platform {
namespace {

TEST(WindowsConsoleText, QuotesArgumentsAsTheCRuntimeReadsThem) {
  const struct {
    std::string arg;
    std::string escaped;  // EscapeArg: always quoted
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a b", R"("a b")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {R"(C:\dir\)", R"("C:\dir\\")"},
      {R"(C:\dir\\)", R"("C:\dir\\\\")"},
      {R"(\\server\share)", R"("\\server\share")"},
      {"tab\there", "\"tab\there\""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeArg(c.arg), c.escaped) << c.arg;

  EXPECT_EQ(EscapeArgs({"-NoLogo", "", "a b", R"(x"y)", R"(C:\p\)", "t\tab"}),
            R"(-NoLogo "" "a b" "x\"y" C:\p\ )" + std::string("\"t\tab\""));
  EXPECT_EQ(EscapeArgs({}), "");
  EXPECT_EQ(BuildCommandLine(R"(C:\Program Files\PowerShell\7\pwsh.exe)", {}),
            R"("C:\Program Files\PowerShell\7\pwsh.exe")");
  EXPECT_EQ(BuildCommandLine(R"(C:\Windows\System32\cmd.exe)", {"/Q"}), R"("C:\Windows\System32\cmd.exe" /Q)");
}

TEST(WindowsConsoleText, EncodesPowerShellCommandsAsUtf16Base64) {
  const struct {
    std::string script;
    std::string encoded;  // as Python's base64 of the UTF-16LE bytes gives it
  } cases[] = {
      {"", ""},
      {"dir", "ZABpAHIA"},
      {"\xC3\xA9", "6QA="},
      {"\xF0\x9F\x98\x80", "PdgA3g=="},
      {R"(Write-Output "a b")", "VwByAGkAdABlAC0ATwB1AHQAcAB1AHQAIAAiAGEAIABiACIA"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodePowerShellCommand(c.script), c.encoded) << c.script;
}

TEST(WindowsConsoleText, ScriptsCarryTheirStatements) {
  const std::string utf8 =
      "try{$u=New-Object System.Text.UTF8Encoding($false);[Console]::OutputEncoding=$u;[Console]::InputEncoding=$u;"
      "$OutputEncoding=$u}catch{}";
  const std::string init = InteractiveInitScript();
  EXPECT_EQ(init.substr(0, utf8.size() + 1), utf8 + ";");
  const std::string second = "try{Remove-Module PSReadLine -Force -ErrorAction SilentlyContinue}catch{}";
  EXPECT_EQ(init.substr(utf8.size() + 1, second.size() + 1), second + ";");
  const std::string third = init.substr(utf8.size() + second.size() + 2);
  EXPECT_TRUE(third.starts_with("try{function global:prompt{")) << third;
  EXPECT_TRUE(third.ends_with("}catch{}")) << third;
  EXPECT_NE(third.find("'PS '+"), std::string::npos);
  EXPECT_NE(third.find("+'> '"), std::string::npos);

  const std::string repl = PipeReplScript();
  EXPECT_TRUE(repl.starts_with(utf8 + ";try{[Console]::TreatControlCAsInput=$false}catch{}")) << repl;
  for (const char* part : {"[Console]::In.ReadLine()", "IncompleteInput", "'>> '", "2>&1", "$LASTEXITCODE"}) {
    EXPECT_NE(repl.find(part), std::string::npos) << part;
  }
}

// A system with the given variables and files.
ShellLookup lookup(std::map<std::string, std::string> env, std::set<std::string> files,
                   std::optional<std::string> pathPwsh = std::nullopt) {
  return {.getEnv =
              [env](std::string_view name) {
                const auto it = env.find(std::string(name));
                return it == env.end() ? std::string() : it->second;
              },
          .isFile = [files](const std::string& path) { return files.contains(path); },
          .isAbsolute = [](const std::string& path) { return path.size() > 2 && path[1] == ':'; },
          .findPwshOnPath = [pathPwsh] { return pathPwsh; }};
}

TEST(WindowsConsoleText, ChoosesPowerShellTable) {
  const std::string pf = R"(C:\Program Files)";
  const std::string pf86 = R"(C:\Program Files (x86))";
  const std::map<std::string, std::string> both = {{"ProgramFiles", pf}, {"ProgramFiles(x86)", pf86}};
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    std::set<std::string> files;
    std::string want;
  } cases[] = {
      {"7 in ProgramFiles beats 6 in the x86 folder",
       both,
       {pf + R"(\PowerShell\7\pwsh.exe)", pf86 + R"(\PowerShell\6\pwsh.exe)"},
       pf + R"(\PowerShell\7\pwsh.exe)"},
      {"6 in ProgramFiles beats 7 in the x86 folder",
       both,
       {pf + R"(\PowerShell\6\pwsh.exe)", pf86 + R"(\PowerShell\7\pwsh.exe)"},
       pf + R"(\PowerShell\6\pwsh.exe)"},
      {"the x86 folder alone", both, {pf86 + R"(\PowerShell\6\pwsh.exe)"}, pf86 + R"(\PowerShell\6\pwsh.exe)"},
      {"an empty variable is skipped",
       {{"ProgramFiles", ""}, {"ProgramFiles(x86)", pf86}},
       {R"(\PowerShell\7\pwsh.exe)", pf86 + R"(\PowerShell\7\pwsh.exe)"},
       pf86 + R"(\PowerShell\7\pwsh.exe)"},
      {"Windows PowerShell, unchecked",
       {{"ProgramFiles", pf}, {"SystemRoot", R"(C:\Windows)"}},
       {},
       R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)"},
      {"nothing known", {}, {}, "powershell.exe"},
  };
  for (const auto& c : cases) {
    const PowerShellChoice choice = DetectPowerShellExe(lookup(c.env, c.files));
    EXPECT_EQ(choice.executable, c.want) << c.name;
    EXPECT_EQ(choice.ignoredPathPwsh, std::nullopt) << c.name;
  }

  const PowerShellChoice withPath = DetectPowerShellExe(lookup({}, {}, R"(C:\tools\pwsh.exe)"));
  EXPECT_EQ(withPath.executable, "powershell.exe");
  EXPECT_EQ(withPath.ignoredPathPwsh, std::optional<std::string>(R"(C:\tools\pwsh.exe)"));
  EXPECT_EQ(UntrustedPwshWarning(R"(C:\my "tools"\pwsh.exe)"),
            R"([SECURITY] Ignoring pwsh.exe found at untrusted PATH location "C:\\my \"tools\"\\pwsh.exe"; )"
            R"(install PowerShell 7 under %ProgramFiles%\PowerShell to enable PS7 sessions)");
}

TEST(WindowsConsoleText, ChoosesTheFallbackShellsTable) {
  const std::string ps = R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)";
  const auto pipe = PowerShellPipeShell(lookup({{"SystemRoot", R"(C:\Windows)"}}, {ps}));
  ASSERT_TRUE(pipe.has_value());
  EXPECT_EQ(pipe->executable, ps);
  EXPECT_EQ(pipe->args, (std::vector<std::string>{"-NoLogo", "-NoProfile", "-EncodedCommand",
                                                  EncodePowerShellCommand(PipeReplScript())}));
  EXPECT_FALSE(PowerShellPipeShell(lookup({{"SystemRoot", R"(C:\Windows)"}}, {})).has_value()) << "missing file";
  EXPECT_FALSE(PowerShellPipeShell(lookup({}, {"powershell.exe"})).has_value()) << "bare name";

  const ShellCommand console = PowerShellConsoleShell(lookup({}, {}));
  EXPECT_EQ(console.executable, "powershell.exe");
  EXPECT_EQ(console.args, (std::vector<std::string>{"-NoLogo", "-NoProfile", "-NoExit", "-EncodedCommand",
                                                    EncodePowerShellCommand(InteractiveInitScript())}));

  const struct {
    std::map<std::string, std::string> env;
    std::string want;
  } cmd[] = {
      {{{"COMSPEC", R"(D:\cmd.exe)"}, {"SystemRoot", R"(C:\Win)"}}, R"(D:\cmd.exe)"},
      {{{"SystemRoot", R"(C:\Win)"}}, R"(C:\Win\System32\cmd.exe)"},
      {{}, R"(C:\Windows\System32\cmd.exe)"},
  };
  for (const auto& c : cmd) {
    const ShellCommand shell = CmdFallbackShell(lookup(c.env, {}));
    EXPECT_EQ(shell.executable, c.want);
    EXPECT_EQ(shell.args, std::vector<std::string>{"/Q"});
  }
}

TEST(WindowsConsoleText, BuildsTheEnvironmentInOrder) {
  ConsoleEnvInputs in{.processEnv = {"Path=C:\\Windows", "A=1"},
                      .envVars = {{"LANG", "C"}, {"A", "2"}},
                      .pseudoConsoles = true,
                      .accountName = "op",
                      .accountHome = R"(C:\Users\op)",
                      .tunnelSessionID = "s-1",
                      .hostUUID = "h-1",
                      .email = "op@example.com",
                      .userUuid = "u-1"};
  const std::vector<std::string> tail = {"TAV_SESSION=s-1",
                                         "SSH_TAV_HOST_UUID=h-1",
                                         "SSH_TAV_USER=op@example.com",
                                         "SSH_TAV_USER_UUID=u-1",
                                         "POWERSHELL_TELEMETRY_OPTOUT=1",
                                         "POWERSHELL_UPDATECHECK=Off",
                                         "DOTNET_CLI_TELEMETRY_OPTOUT=1"};
  std::vector<std::string> want = {
      "Path=C:\\Windows", "A=1", "A=2", "LANG=C", "TERM=xterm-256color", "USERNAME=op", R"(USERPROFILE=C:\Users\op)"};
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(BuildWindowsEnv(in), want);

  in.termType = "vt100";
  in.pseudoConsoles = false;
  in.accountName.reset();
  in.accountHome.reset();
  in.envVars.clear();
  want = {"Path=C:\\Windows", "A=1", "TERM=dumb", "NO_COLOR=1", "POWERSHELL_DISTRIBUTION_CHANNEL=Corvane-Pipe-REPL"};
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(BuildWindowsEnv(in), want);

  in.pseudoConsoles = true;
  EXPECT_EQ(BuildWindowsEnv(in)[2], "TERM=vt100");
}

TEST(WindowsConsoleText, BuildsTheUtf16EnvironmentBlock) {
  const std::vector<std::string> entries = {"A=1", "B=\xC3\xA9", std::string("BAD\0X=1", 7), "C=\xF0\x9F\x98\x80"};
  EXPECT_EQ(BuildEnvBlock(entries), std::u16string(u"A=1\0B=\u00E9\0C=\U0001F600\0\0", 14));
  EXPECT_EQ(BuildEnvBlock({}), std::u16string(1, u'\0'));
}

TEST(WindowsConsoleText, InputSizeAndNotice) {
  EXPECT_EQ(TranslateConsoleInput("ab\x7F\x7F"
                                  "c\x08"),
            "ab\x08\x08"
            "c\x08");
  const struct {
    uint32_t cols, rows;
    uint16_t wantCols, wantRows;
  } sizes[] = {{0, 0, 80, 24}, {200, 50, 200, 50}, {20000, 1, 20000, 1}, {100000, 7, 32767, 7}};
  for (const auto& s : sizes) {
    const ConsoleSize size = StartSize(s.cols, s.rows);
    EXPECT_EQ(size.cols, s.wantCols) << s.cols;
    EXPECT_EQ(size.rows, s.wantRows) << s.rows;
  }
  EXPECT_EQ(TerminationNotice(3), "\r\n\r\n[Session terminated with exit code 3]\r\n");
  EXPECT_EQ(TerminationNotice(-1), "\r\n\r\n[Session terminated with exit code -1]\r\n");
}

}  // namespace
}  // namespace corvane::platform
