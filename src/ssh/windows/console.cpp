// Processes on Windows: an interactive shell in a pseudo-console (PowerShell 7 or 6
// from the program files, else Windows PowerShell), or over pipes where pseudo-consoles
// are missing or fail to start (PowerShell's read-eval-print loop, else the command
// interpreter); commands run with PowerShell's "-Command" over pipes. Every process runs
// in a job of its own that ends its whole tree.
//
// libssh's event can watch sockets only: a pump thread per process copies what the
// process writes into one end of a socket pair, and the event watches the other. A
// waiter thread takes the exit code, then ends what the process left running and closes
// its pseudo-console, so that the pump reaches the end of the output.

#include <windows.h>

// After windows.h, which it needs.
#include <sddl.h>

#include <array>
#include <atomic>
#include <mutex>
#include <thread>

#include "logger/logger.h"
#include "platform/windows/pseudo_console.h"
#include "platform/windows/wide_text.h"
#include "ssh/console.h"
#include "ssh/local_socket.h"
#include "ssh/request_rules.h"
#include "ssh/windows/socket_io.h"

namespace corvane::ssh {

using logger::LogDebugf;
using logger::LogInfof;
using logger::LogWarnf;

namespace {

constexpr std::size_t kPumpChunk = 16 * 1024;
constexpr DWORD kMaxEnvValue = 32767;

std::string envValue(std::string_view name) {
  auto wide = platform::Widen(name);
  if (!wide) return {};
  std::array<wchar_t, kMaxEnvValue + 1> value{};
  const DWORD n = ::GetEnvironmentVariableW(wide->c_str(), value.data(), static_cast<DWORD>(value.size()));
  return n == 0 || n >= value.size() ? std::string() : platform::Narrow({value.data(), n});
}

bool isFile(const std::string& path) {
  auto wide = platform::Widen(path);
  const DWORD attributes = wide ? ::GetFileAttributesW(wide->c_str()) : INVALID_FILE_ATTRIBUTES;
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// A drive-rooted ("C:\...") or UNC ("\\server\...") path.
bool isAbsolute(const std::string& path) {
  const bool driveRooted = path.size() > 2 && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
  return driveRooted || path.starts_with("\\\\");
}

std::optional<std::string> findPwshOnPath() {
  std::array<wchar_t, MAX_PATH> found{};
  const DWORD n = ::SearchPathW(nullptr, L"pwsh.exe", nullptr, static_cast<DWORD>(found.size()), found.data(), nullptr);
  if (n == 0 || n >= found.size()) return std::nullopt;
  return platform::Narrow({found.data(), n});
}

platform::ShellLookup systemLookup() {
  return {.getEnv = envValue, .isFile = isFile, .isAbsolute = isAbsolute, .findPwshOnPath = findPwshOnPath};
}

// The PowerShell to use, with the warning about one on the search path.
std::string powerShell(const platform::ShellLookup& lookup) {
  const platform::PowerShellChoice choice = platform::DetectPowerShellExe(lookup);
  if (choice.ignoredPathPwsh) LogWarnf("{}", platform::UntrustedPwshWarning(*choice.ignoredPathPwsh));
  return choice.executable;
}

std::vector<std::string> processEnv() {
  std::vector<std::string> env;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return env;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    env.push_back(platform::Narrow(entry));
  }
  ::FreeEnvironmentStringsW(block);
  return env;
}

// The local account a user name names: its name as the system spells it and its
// profile directory.
struct LocalAccount {
  std::string name;
  std::string home;
};
std::optional<LocalAccount> lookupAccount(const std::string& username) {
  auto wide = platform::Widen(username);
  if (username.empty() || !wide) return std::nullopt;
  DWORD sidSize = 0;
  DWORD domainSize = 0;
  SID_NAME_USE use{};
  ::LookupAccountNameW(nullptr, wide->c_str(), nullptr, &sidSize, nullptr, &domainSize, &use);
  if (sidSize == 0) return std::nullopt;
  std::vector<BYTE> sid(sidSize);
  std::vector<wchar_t> domain(domainSize + 1);
  if (!::LookupAccountNameW(nullptr, wide->c_str(), sid.data(), &sidSize, domain.data(), &domainSize, &use) ||
      use != SidTypeUser) {
    return std::nullopt;
  }
  std::array<wchar_t, 256> name{};
  DWORD nameSize = static_cast<DWORD>(name.size());
  std::array<wchar_t, 256> ignoredDomain{};
  DWORD ignoredDomainSize = static_cast<DWORD>(ignoredDomain.size());
  if (!::LookupAccountSidW(nullptr, sid.data(), name.data(), &nameSize, ignoredDomain.data(), &ignoredDomainSize,
                           &use)) {
    return std::nullopt;
  }
  wchar_t* sidText = nullptr;
  if (!::ConvertSidToStringSidW(sid.data(), &sidText)) return std::nullopt;
  const std::wstring key = std::wstring(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\") + sidText;
  ::LocalFree(sidText);
  std::array<wchar_t, MAX_PATH> home{};
  DWORD homeSize = static_cast<DWORD>(home.size() * sizeof(wchar_t));
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"ProfileImagePath", RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ,
                     nullptr, home.data(), &homeSize) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return LocalAccount{.name = platform::Narrow(name.data()), .home = platform::Narrow(home.data())};
}

// A shell in a pseudo-console, as a terminal session has it.
std::vector<std::string> terminalEnv(const ConsoleRequest& request, bool pseudoConsoles) {
  const std::optional<LocalAccount> account = lookupAccount(request.username);
  return platform::BuildWindowsEnv({.processEnv = processEnv(),
                                    .envVars = request.envVars,
                                    .pseudoConsoles = pseudoConsoles,
                                    .termType = request.termType,
                                    .accountName = account ? std::optional(account->name) : std::nullopt,
                                    .accountHome = account ? std::optional(account->home) : std::nullopt,
                                    .tunnelSessionID = request.tunnelSessionID,
                                    .hostUUID = request.hostUUID,
                                    .email = request.email,
                                    .userUuid = request.userUuid});
}

// A process without a terminal: this process's environment, the client's variables and
// the session's identity.
std::vector<std::string> commandEnv(const ConsoleRequest& request) {
  std::vector<std::string> env = processEnv();
  for (const auto& [name, value] : request.envVars) env.push_back(name + "=" + value);
  env.insert(env.end(), {"TAV_SESSION=" + request.tunnelSessionID, "SSH_TAV_HOST_UUID=" + request.hostUUID,
                         "SSH_TAV_USER=" + request.email, "SSH_TAV_USER_UUID=" + request.userUuid});
  return env;
}

class WindowsConsole final : public ConsoleProcess {
 public:
  WindowsConsole(std::unique_ptr<platform::PtyHandle> handle, SocketPair output)
      : handle_(std::move(handle)), outputRead_(output.first), outputWrite_(output.second) {}
  ~WindowsConsole() override {
    Terminate();
    // The pump may be blocked sending to a reader that is gone: it stops sending now.
    CloseSocket(outputRead_);
    if (waiter_.joinable()) waiter_.join();
    if (pump_.joinable()) pump_.join();
    handle_->Close();
  }

  void Run() {
    pump_ = std::thread([this] { pump(); });
    waiter_ = std::thread([this] { wait(); });
  }

  socket_t OutputHandle() const override { return outputRead_; }
  socket_t ErrorHandle() const override { return SSH_INVALID_SOCKET; }

  std::optional<std::size_t> ReadOutput(socket_t socket, std::span<char> buffer) override {
    return ReceiveSome(socket, buffer);
  }

  bool WriteInput(std::string_view data) override { return !handle_->Write(data); }

  void CloseInput() override { handle_->CloseInput(); }

  Error Resize(uint32_t cols, uint32_t rows) override { return handle_->Resize(cols, rows); }

  Error Signal(int signal) override {
    // Windows delivers no signals: a kill ends the process (and its tree) with exit
    // code 1; the others cannot be delivered.
    if (signal != SignalNumber("KILL")) return Error::New("only KILL can be delivered on Windows");
    return handle_->Terminate();
  }

  std::optional<ConsoleExit> Poll() override {
    if (!pumpDone_) return std::nullopt;
    const std::lock_guard lock(exitMu_);
    if (!exitCode_) return std::nullopt;
    return ConsoleExit{.code = *exitCode_, .notice = platform::TerminationNotice(*exitCode_)};
  }

  void Terminate() override { handle_->Terminate(); }

 private:
  void pump() {
    std::array<char, kPumpChunk> buffer{};
    bool sending = true;
    for (;;) {
      const Result<std::size_t> n = handle_->Read(buffer);
      if (!n || *n == 0) break;
      // Once nobody reads, the rest is drained and dropped: a pseudo-console being
      // closed waits for its output to be read.
      if (sending) sending = SendAll(outputWrite_, std::string_view(buffer.data(), *n));
    }
    CloseSocket(outputWrite_);
    pumpDone_ = true;
  }

  void wait() {
    const Result<int> code = handle_->Wait();
    {
      const std::lock_guard lock(exitMu_);
      exitCode_ = code ? *code : 1;
    }
    handle_->EndOutput();
  }

  std::unique_ptr<platform::PtyHandle> handle_;
  socket_t outputRead_;   // watched by the connection's event; non-blocking
  socket_t outputWrite_;  // the pump's
  std::atomic<bool> pumpDone_{false};
  std::mutex exitMu_;
  std::optional<int> exitCode_;
  std::thread pump_;
  std::thread waiter_;
};

Result<std::unique_ptr<platform::PtyHandle>> startShell(const ConsoleRequest& request, std::string_view sessionID,
                                                        const platform::ShellLookup& lookup) {
  const bool pseudoConsoles = platform::PseudoConsolesAvailable();
  if (!pseudoConsoles) {
    platform::ShellCommand shell;
    if (auto pipeShell = platform::PowerShellPipeShell(lookup)) {
      LogInfof("ConPTY unavailable; using PowerShell pipe-REPL for session {} (shell={})", sessionID,
               pipeShell->executable);
      shell = std::move(*pipeShell);
    } else {
      LogWarnf("ConPTY unavailable and no PowerShell found; falling back to cmd.exe for session {}", sessionID);
      shell = platform::CmdFallbackShell(lookup);
    }
    const std::vector<std::string> env = request.terminal ? terminalEnv(request, false) : commandEnv(request);
    return platform::PtyHandle::StartWithPipes(
        {.executable = shell.executable, .args = shell.args, .env = env, .size = {}});
  }
  const platform::ShellCommand shell{.executable = powerShell(lookup),
                                     .args = platform::PowerShellConsoleShell(lookup).args};
  if (!request.terminal) {
    return platform::PtyHandle::StartWithPipes(
        {.executable = shell.executable, .args = shell.args, .env = commandEnv(request), .size = {}});
  }
  const platform::ConsoleStart start{.executable = shell.executable,
                                     .args = shell.args,
                                     .env = terminalEnv(request, true),
                                     .size = platform::StartSize(request.cols, request.rows)};
  auto started = platform::PtyHandle::StartWithConPTY(start);
  if (started) return started;
  LogWarnf("ConPTY failed, falling back to pipe mode: {}", started.error());
  return platform::PtyHandle::StartWithPipes(start);
}

}  // namespace

Result<std::unique_ptr<ConsoleProcess>> StartConsole(const ConsoleRequest& request, std::string_view sessionID) {
  const platform::ShellLookup lookup = systemLookup();
  Result<std::unique_ptr<platform::PtyHandle>> started =
      request.command
          ? platform::PtyHandle::StartWithPipes(
                {.executable = powerShell(lookup), .args = {"-Command", *request.command}, .env = commandEnv(request)})
          : startShell(request, sessionID, lookup);
  if (!started) return started.error();
  LogDebugf("{} started for session {} (PID: {})", (*started)->PipeMode() ? "Pipe-based shell" : "ConPTY", sessionID,
            (*started)->ProcessID());
  auto output = NewSocketPair();
  if (!output) return output.error();  // the handle's end closes the process's job
  if (Error err = SetNonBlocking(output->first)) {
    CloseSocket(output->first);
    CloseSocket(output->second);
    return err;
  }
  auto console = std::make_unique<WindowsConsole>(std::move(*started), *output);
  console->Run();
  return std::unique_ptr<ConsoleProcess>(std::move(console));
}

}  // namespace corvane::ssh
