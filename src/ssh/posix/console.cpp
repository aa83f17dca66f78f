// Processes on POSIX: the login shell ($SHELL, else /bin/sh) in a pseudo-terminal from
// forkpty, or over three pipes. Every child leads its own session (process group), so
// ending it reaches what it started too, and asks the kernel to kill it if the thread
// that started it goes away.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/time_source.h"
#include "ssh/console.h"

extern char** environ;

namespace corvane::ssh {

namespace {

// Terminate waits up to 2 s after SIGHUP and SIGTERM, checking every 20 ms, before it sends
// SIGKILL.
constexpr auto kTerminateGrace = std::chrono::seconds(2);
constexpr auto kTerminatePoll = std::chrono::milliseconds(20);
constexpr int kInputWaitMs = 100;

// What the child is run with.
struct ConsoleSpec {
  std::string program;
  std::vector<std::string> args;  // after the program name
  std::vector<std::string> env;   // "NAME=value", complete
  bool terminal = false;
  uint32_t cols = 80;
  uint32_t rows = 24;
};

// The login shell of this process's user: $SHELL, else /bin/sh.
std::string defaultShell() {
  const char* shell = std::getenv("SHELL");
  // Only an absolute, executable $SHELL is taken, since execve does not search PATH.
  if (shell != nullptr && shell[0] == '/' && ::access(shell, X_OK) == 0) return shell;
  return "/bin/sh";
}

// This process's environment, the client's variables, the terminal, the account the
// user name names, and the session's identity.
std::vector<std::string> buildEnv(const ConsoleRequest& request) {
  std::vector<std::string> env;
  // Entries are kept in this order: the inherited environment, the client's variables, TERM, the
  // account variables, then the session variables.
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  for (const auto& [name, value] : request.envVars) env.push_back(name + "=" + value);
  env.push_back("TERM=" + (request.termType.empty() ? std::string("xterm-256color") : request.termType));
  if (!request.username.empty()) {
    std::array<char, 4096> buffer{};
    passwd account{};
    passwd* found = nullptr;
    // An unknown name or a failed lookup adds no USER, LOGNAME or HOME.
    if (::getpwnam_r(request.username.c_str(), &account, buffer.data(), buffer.size(), &found) == 0 && found) {
      env.push_back(std::string("USER=") + found->pw_name);
      env.push_back(std::string("LOGNAME=") + found->pw_name);
      env.push_back(std::string("HOME=") + found->pw_dir);
    }
  }
  env.push_back("TAV_SESSION=" + request.tunnelSessionID);
  env.push_back("SSH_TAV_HOST_UUID=" + request.hostUUID);
  env.push_back("SSH_TAV_USER=" + request.email);
  env.push_back("SSH_TAV_USER_UUID=" + request.userUuid);
  return env;
}

// Writes all of data to fd (which may be non-blocking); false when the process is gone.
bool writeAll(int fd, const char* data, std::size_t size) {
  // EINTR retries at once, and EAGAIN waits up to kInputWaitMs for room and then retries, so a
  // full pipe or terminal stalls the caller instead of losing input. A zero-byte write or any
  // other error, such as EPIPE, gives false.
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd wait{.fd = fd, .events = POLLOUT, .revents = 0};
      ::poll(&wait, 1, kInputWaitMs);
      continue;
    }
    return false;
  }
  return true;
}

std::string signalName(int signal) {
  const char* name = ::sigabbrev_np(signal);
  return name != nullptr ? name : "KILL";
}

// argv and envp prepared before fork: the child only calls async-signal-safe functions.
struct ExecArgs {
  std::vector<std::string> storage;
  std::vector<char*> argv;
  std::vector<char*> envp;

  // envp and argv point into storage and argStorage, which must not change afterwards; e.g.
  // /bin/sh with -c ls gives argv {"/bin/sh", "-c", "ls", nullptr}.
  explicit ExecArgs(const ConsoleSpec& spec) : storage(spec.env) {
    for (std::string& entry : storage) envp.push_back(entry.data());
    envp.push_back(nullptr);
    argStorage.push_back(spec.program);
    argStorage.insert(argStorage.end(), spec.args.begin(), spec.args.end());
    for (std::string& arg : argStorage) argv.push_back(arg.data());
    argv.push_back(nullptr);
  }
  std::vector<std::string> argStorage;
};

// Runs only in the forked child. SIGPIPE goes back to its default action, since an ignored action
// would survive execve. If execve fails, the message goes to the child's stderr and _exit(127)
// skips destructors and atexit handlers.
[[noreturn]] void execChild(const ExecArgs& exec) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::signal(SIGPIPE, SIG_DFL);
  ::execve(exec.argv[0], exec.argv.data(), exec.envp.data());
  static constexpr char kFailed[] = "failed to start program\n";
  (void)!::write(STDERR_FILENO, kFailed, sizeof kFailed - 1);
  ::_exit(127);
}

// Leaves fd at -1, so a second call closes nothing.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

class PosixConsole final : public ConsoleProcess {
 public:
  PosixConsole(pid_t pid, int output, int error, int input, bool terminal)
      : pid_(pid), output_(output), error_(error), input_(input), terminal_(terminal) {}
  // input_ equals output_ for a terminal, so it is closed only for pipes.
  ~PosixConsole() override {
    Terminate();
    closeFd(output_);
    closeFd(error_);
    if (!terminal_) closeFd(input_);
  }

  socket_t OutputHandle() const override { return output_; }
  socket_t ErrorHandle() const override { return error_; }

  // The handles are non-blocking: 0 means nothing is ready now, and nullopt means the stream has
  // ended.
  std::optional<std::size_t> ReadOutput(socket_t fd, std::span<char> buffer) override {
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n > 0) return static_cast<std::size_t>(n);
      if (n < 0 && errno == EINTR) continue;
      // EAGAIN: drained for now; 0 or EIO (a terminal whose last holder closed): the end.
      if (n < 0 && errno == EAGAIN) return std::size_t{0};
      return std::nullopt;
    }
  }

  // A failed write closes a pipe's input, so later calls fail at once; a terminal master stays
  // open for reading.
  bool WriteInput(std::string_view data) override {
    if (input_ < 0) return false;
    if (writeAll(input_, data.data(), data.size())) return true;
    CloseInput();
    return false;
  }

  void CloseInput() override {
    if (!terminal_) closeFd(input_);
  }

  // The kernel passes the new size on as SIGWINCH to the terminal's foreground group. Values over
  // 65535 wrap, e.g. 70000 becomes 4464.
  Error Resize(uint32_t cols, uint32_t rows) override {
    if (!terminal_) return {};
    winsize size{};
    size.ws_col = static_cast<unsigned short>(cols);
    size.ws_row = static_cast<unsigned short>(rows);
    if (::ioctl(output_, TIOCSWINSZ, &size) != 0) return Errorf("resize failed: {}", std::strerror(errno));
    return {};
  }

  Error Signal(int signal) override {
    // Only the child is signalled, not its group. Once the child has been reaped nothing is sent,
    // because its pid may be reused.
    if (exit_) return Error::New("process already exited");
    if (::kill(pid_, signal) != 0) return Errorf("kill failed: {}", std::strerror(errno));
    return {};
  }

  std::optional<ConsoleExit> Poll() override {
    if (!exit_) reap(WNOHANG);
    return exit_;
  }

  // SIGHUP reaches the whole group and SIGTERM the child. After the grace period SIGKILL clears
  // the group, and a blocking wait reaps the child if it is still unreaped.
  void Terminate() override {
    if (Poll()) {
      ::kill(-pid_, SIGKILL);  // what the process left behind in its group
      return;
    }
    ::kill(-pid_, SIGHUP);
    ::kill(pid_, SIGTERM);
    const TimeSourcePtr time = DefaultTimeSource();
    const MonotonicTime deadline = time->After(kTerminateGrace);
    while (!Poll() && time->MonotonicNow() < deadline) std::this_thread::sleep_for(kTerminatePoll);
    ::kill(-pid_, SIGKILL);
    if (!exit_) reap(0);
  }

 private:
  // With WNOHANG, waitpid returns 0 while the child runs and exit_ stays empty. A death by signal
  // records 128 plus the signal number, e.g. SIGKILL (9) gives 137 and KILL.
  void reap(int flags) {
    int status = 0;
    pid_t done = 0;
    do {
      done = ::waitpid(pid_, &status, flags);
    } while (done < 0 && errno == EINTR);
    if (done != pid_) return;
    if (WIFSIGNALED(status)) {
      exit_ = ConsoleExit{.code = 128 + WTERMSIG(status), .signal = signalName(WTERMSIG(status))};
    } else {
      exit_ = ConsoleExit{.code = WEXITSTATUS(status)};
    }
  }

  pid_t pid_;
  int output_;
  int error_;
  int input_;
  bool terminal_;
  std::optional<ConsoleExit> exit_;
};

// forkpty makes the child a session leader. The new terminal, sized cols by rows, becomes its
// controlling terminal and its stdin, stdout and stderr. ExecArgs is built first so the child does
// not allocate.
Result<std::unique_ptr<ConsoleProcess>> startWithTerminal(const ConsoleSpec& spec) {
  const ExecArgs exec(spec);
  winsize size{};
  size.ws_col = static_cast<unsigned short>(spec.cols);
  size.ws_row = static_cast<unsigned short>(spec.rows);
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) return Errorf("failed to start terminal: {}", std::strerror(errno));
  if (pid == 0) execChild(exec);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  // The master is close-on-exec so later children do not inherit it, and non-blocking for reads
  // and writes. It serves as both output and input, and stderr is merged into it.
  return std::unique_ptr<ConsoleProcess>(new PosixConsole(pid, master, -1, master, true));
}

Result<std::unique_ptr<ConsoleProcess>> startWithPipes(const ConsoleSpec& spec) {
  const ExecArgs exec(spec);
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* fds : {in, out, err}) {
      closeFd(fds[0]);
      closeFd(fds[1]);
    }
  };
  // Pipes are close-on-exec, so the originals close in the child at execve while the dup2 copies
  // on 0, 1 and 2 stay open. closeAll skips the -1 ends of pairs never made.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    const int saved = errno;
    closeAll();
    return Errorf("failed to create pipes: {}", std::strerror(saved));
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int saved = errno;
    closeAll();
    return Errorf("failed to start command: {}", std::strerror(saved));
  }
  // setsid gives the child its own process group, with an id equal to its pid, which kill(-pid) in
  // Terminate relies on.
  if (pid == 0) {
    ::setsid();
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    execChild(exec);
  }
  // The parent drops the child's ends so that the child's exit gives end-of-file on out and err.
  closeFd(in[0]);
  closeFd(out[1]);
  closeFd(err[1]);
  for (int fd : {out[0], err[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<ConsoleProcess>(new PosixConsole(pid, out[0], err[0], in[1], false));
}

}  // namespace

// The second argument is unused. A command is run as shell -c command; otherwise the shell starts
// with no arguments.
Result<std::unique_ptr<ConsoleProcess>> StartConsole(const ConsoleRequest& request, std::string_view) {
  ConsoleSpec spec{.program = defaultShell(),
                   .env = buildEnv(request),
                   .terminal = request.terminal,
                   .cols = request.cols,
                   .rows = request.rows};
  if (request.command) spec.args = {"-c", *request.command};
  return spec.terminal ? startWithTerminal(spec) : startWithPipes(spec);
}

}  // namespace corvane::ssh
