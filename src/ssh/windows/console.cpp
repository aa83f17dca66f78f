// Processes on Windows: an interactive shell in a pseudo-console (PowerShell 7 or 6
// from the program files, else Windows PowerShell), or over pipes where pseudo-consoles
// are missing or fail to start (PowerShell's read-eval-print loop, else the command
// interpreter); commands run with PowerShell's "-Command" over pipes. Every process runs
// in a job of its own that ends its whole tree. A pseudo-console that stays silent is
// nudged, started once more, then replaced by the pipe shell.
//
// libssh's event can watch sockets only: a pump thread per process copies what the
// process writes into one end of a socket pair, and the event watches the other. The
// session's thread runs each process to its end (its exit code, then what it left
// running ended and its pseudo-console closed, so that the pump reaches the end of the
// output), and starts what replaces a silent one.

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
#include "ssh/silent_console.h"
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

// What replaces a pseudo-console that stays silent: the same shell in a new one, then a
// shell over pipes.
struct ShellRecoveryPlan {
  platform::ConsoleStart console;
  platform::ConsoleStart fallback;
  bool fallbackIsPowerShell = true;
};

class WindowsConsole final : public ConsoleProcess {
 public:
  WindowsConsole(std::unique_ptr<platform::PtyHandle> handle, SocketPair output,
                 std::optional<ShellRecoveryPlan> recovery, std::string_view sessionID)
      : first_(std::move(handle)),
        current_(first_.get()),  // input and resizes reach it before the session thread runs
        recovery_(std::move(recovery)),
        sessionID_(sessionID),
        outputRead_(output.first),
        outputWrite_(output.second) {}
  ~WindowsConsole() override {
    Terminate();
    // The pump may be blocked sending to a reader that is gone: it stops sending now.
    CloseSocket(outputRead_);
    if (session_.joinable()) session_.join();
  }

  void Run() {
    session_ = std::thread([this] { runSession(); });
  }

  socket_t OutputHandle() const override { return outputRead_; }
  socket_t ErrorHandle() const override { return SSH_INVALID_SOCKET; }

  std::optional<std::size_t> ReadOutput(socket_t socket, std::span<char> buffer) override {
    return ReceiveSome(socket, buffer);
  }

  bool WriteInput(std::string_view data) override {
    const std::lock_guard lock(currentMu_);
    return current_ != nullptr && !current_->Write(data);
  }

  void CloseInput() override {
    const std::lock_guard lock(currentMu_);
    if (current_ != nullptr) current_->CloseInput();
  }

  Error Resize(uint32_t cols, uint32_t rows) override {
    const std::lock_guard lock(currentMu_);
    return current_ != nullptr ? current_->Resize(cols, rows) : Error();
  }

  Error Signal(int signal) override {
    // Windows delivers no signals: a kill ends the process (and its tree) with exit
    // code 1; the others cannot be delivered.
    if (signal != SignalNumber("KILL")) return Error::New("only KILL can be delivered on Windows");
    Terminate();
    return {};
  }

  std::optional<ConsoleExit> Poll() override {
    if (!done_) return std::nullopt;
    return ConsoleExit{.code = exitCode_, .notice = platform::TerminationNotice(exitCode_)};
  }

  // Ends the running process and starts no other.
  void Terminate() override {
    const std::lock_guard lock(currentMu_);
    ending_ = true;
    if (current_ != nullptr) current_->Terminate();
  }

 private:
  void runSession() {
    const ShellRun first = runAttempt(std::move(first_), recovery_.has_value());
    exitCode_ = first.exitCode;
    if (first.silent && !ending()) exitCode_ = RecoverFromSilentConsole(sessionID_, recoverySteps());
    CloseSocket(outputWrite_);
    done_ = true;
  }

  SilentConsoleRecovery recoverySteps() {
    return {.retryConsole = [this]() -> Result<ShellRun> {
              auto handle = platform::PtyHandle::StartWithConPTY(recovery_->console);
              if (!handle) return handle.error();
              return runAttempt(std::move(*handle), true);
            },
            .fallbackExecutable = recovery_->fallback.executable,
            .fallbackIsPowerShell = recovery_->fallbackIsPowerShell,
            .runFallback = [this]() -> Result<int> {
              auto handle = platform::PtyHandle::StartWithPipes(recovery_->fallback);
              if (!handle) return handle.error();
              return runAttempt(std::move(*handle), false).exitCode;
            },
            .tellClient = [this](std::string_view text) { sendToClient(text); }};
  }

  // Runs one process to its end: its output copied to the client, and in a watched
  // pseudo-console the silence watchdog beside it.
  ShellRun runAttempt(std::unique_ptr<platform::PtyHandle> handle, bool watched) {
    publish(handle.get());
    FirstOutputWatch watch;
    std::thread pump([&] { pumpOutput(*handle, watch); });
    std::atomic<bool> silent{false};
    std::thread watchdog;
    if (watched) {
      watchdog = std::thread([&] {
        const auto stimulus = [&] { WriteInput("\r\n"); };
        if (watch.Watch(SilenceTimes{}, stimulus, sessionID_) != FirstOutputWatch::Outcome::Silent) return;
        silent = true;
        if (Error err = handle->Terminate()) {
          LogWarnf("PTY session {}: failed to kill silent ConPTY process: {}", sessionID_, err);
        }
      });
    }
    const Result<int> code = handle->Wait();
    watch.ProcessExited();
    handle->EndOutput();
    pump.join();
    if (watchdog.joinable()) watchdog.join();
    publish(nullptr);
    if (recovery_) recovery_->console.size = handle->Size();  // a retry starts at the size the client set
    if (Error err = handle->Close(); err && silent) {
      LogDebugf("PTY session {}: close after silent ConPTY detection returned: {}", sessionID_, err);
    }
    return {.exitCode = code ? *code : 1, .silent = silent};
  }

  // Makes handle the one input, resizes and ends go to; a handle published after the
  // console was told to end is ended at once.
  void publish(platform::PtyHandle* handle) {
    const std::lock_guard lock(currentMu_);
    current_ = handle;
    if (current_ != nullptr && ending_) current_->Terminate();
  }

  bool ending() {
    const std::lock_guard lock(currentMu_);
    return ending_;
  }

  void pumpOutput(platform::PtyHandle& handle, FirstOutputWatch& watch) {
    std::array<char, kPumpChunk> buffer{};
    for (;;) {
      const Result<std::size_t> n = handle.Read(buffer);
      if (!n || *n == 0) break;
      watch.OutputArrived();
      sendToClient(std::string_view(buffer.data(), *n));
    }
  }

  // Once nobody reads, the rest is dropped: a pseudo-console being closed waits for its
  // output to be read.
  void sendToClient(std::string_view text) {
    if (sending_) sending_ = SendAll(outputWrite_, text);
  }

  std::mutex currentMu_;
  std::unique_ptr<platform::PtyHandle> first_;  // until the session thread takes it
  platform::PtyHandle* current_;                // the running attempt's; under currentMu_
  std::optional<ShellRecoveryPlan> recovery_;   // a pseudo-console shell's only
  std::string sessionID_;
  socket_t outputRead_;   // watched by the connection's event; non-blocking
  socket_t outputWrite_;  // the session thread's
  bool sending_ = true;   // the session thread's
  bool ending_ = false;   // under currentMu_
  int exitCode_ = 0;      // read once done_ is set
  std::atomic<bool> done_{false};
  std::thread session_;
};

// The first process of a session, and for a shell in a pseudo-console what replaces it
// when it stays silent.
struct ShellStart {
  std::unique_ptr<platform::PtyHandle> handle;
  std::optional<ShellRecoveryPlan> recovery;
};

// The pipe shell: PowerShell's read-eval-print loop, else the command interpreter.
ShellRecoveryPlan pipeShell(const ConsoleRequest& request, const platform::ShellLookup& lookup) {
  std::optional<platform::ShellCommand> repl = platform::PowerShellPipeShell(lookup);
  const platform::ShellCommand shell = repl ? std::move(*repl) : platform::CmdFallbackShell(lookup);
  const std::vector<std::string> env = request.terminal ? terminalEnv(request, false) : commandEnv(request);
  return {.fallback = {.executable = shell.executable, .args = shell.args, .env = env, .size = {}},
          .fallbackIsPowerShell = repl.has_value()};
}

Result<ShellStart> startShell(const ConsoleRequest& request, std::string_view sessionID,
                              const platform::ShellLookup& lookup) {
  if (!platform::PseudoConsolesAvailable()) {
    const ShellRecoveryPlan pipes = pipeShell(request, lookup);
    if (pipes.fallbackIsPowerShell) {
      LogInfof("ConPTY unavailable; using PowerShell pipe-REPL for session {} (shell={})", sessionID,
               pipes.fallback.executable);
    } else {
      LogWarnf("ConPTY unavailable and no PowerShell found; falling back to cmd.exe for session {}", sessionID);
    }
    auto handle = platform::PtyHandle::StartWithPipes(pipes.fallback);
    if (!handle) return handle.error();
    return ShellStart{.handle = std::move(*handle)};
  }
  const platform::ShellCommand shell{.executable = powerShell(lookup),
                                     .args = platform::PowerShellConsoleShell(lookup).args};
  if (!request.terminal) {
    auto handle = platform::PtyHandle::StartWithPipes(
        {.executable = shell.executable, .args = shell.args, .env = commandEnv(request), .size = {}});
    if (!handle) return handle.error();
    return ShellStart{.handle = std::move(*handle)};
  }
  const platform::ConsoleStart start{.executable = shell.executable,
                                     .args = shell.args,
                                     .env = terminalEnv(request, true),
                                     .size = platform::StartSize(request.cols, request.rows)};
  auto started = platform::PtyHandle::StartWithConPTY(start);
  if (started) {
    ShellRecoveryPlan recovery = pipeShell(request, lookup);
    recovery.console = start;
    return ShellStart{.handle = std::move(*started), .recovery = std::move(recovery)};
  }
  LogWarnf("ConPTY failed, falling back to pipe mode: {}", started.error());
  auto handle = platform::PtyHandle::StartWithPipes(start);
  if (!handle) return handle.error();
  return ShellStart{.handle = std::move(*handle)};
}

}  // namespace

Result<std::unique_ptr<ConsoleProcess>> StartConsole(const ConsoleRequest& request, std::string_view sessionID) {
  const platform::ShellLookup lookup = systemLookup();
  Result<ShellStart> started = [&]() -> Result<ShellStart> {
    if (!request.command) return startShell(request, sessionID, lookup);
    auto handle = platform::PtyHandle::StartWithPipes(
        {.executable = powerShell(lookup), .args = {"-Command", *request.command}, .env = commandEnv(request)});
    if (!handle) return handle.error();
    return ShellStart{.handle = std::move(*handle)};
  }();
  if (!started) return started.error();
  LogDebugf("{} started for session {} (PID: {})", started->handle->PipeMode() ? "Pipe-based shell" : "ConPTY",
            sessionID, started->handle->ProcessID());
  auto output = NewSocketPair();
  if (!output) return output.error();  // the handle's end closes the process's job
  if (Error err = SetNonBlocking(output->first)) {
    CloseSocket(output->first);
    CloseSocket(output->second);
    return err;
  }
  auto console =
      std::make_unique<WindowsConsole>(std::move(started->handle), *output, std::move(started->recovery), sessionID);
  console->Run();
  return std::unique_ptr<ConsoleProcess>(std::move(console));
}

}  // namespace corvane::ssh
