// Processes on POSIX: a pseudo-terminal from forkpty, or three pipes. Every child leads
// its own session (process group), so ending it reaches what it started too, and asks
// the kernel to kill it if the thread that started it goes away.

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/time_source.h"
#include "ssh/console.h"

namespace corvane::ssh {

namespace {

// How long Terminate waits after SIGHUP and SIGTERM before it sends SIGKILL to the group; checking
// every 20 ms, that is about 100 polls.
constexpr auto kTerminateGrace = std::chrono::seconds(2);
constexpr auto kTerminatePoll = std::chrono::milliseconds(20);

// argv and envp prepared before fork: the child only calls async-signal-safe functions.
struct ExecArgs {
  std::vector<std::string> storage;
  std::vector<char*> argv;
  std::vector<char*> envp;

  // envp points into storage and argv into argStorage, so neither vector may grow after these
  // loops. Growing them would leave dangling pointers. Both arrays end in the null entry execve
  // needs, and argv[0] is the program path, run as given with no PATH search.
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

// Runs only in the child after fork. PR_SET_PDEATHSIG asks for SIGKILL when the parent thread
// goes, and SIGPIPE returns to its default for the new program. If execve returns, it failed: the
// message goes to the child's stderr (the pty or the error pipe) and exit code 127 reports it.
[[noreturn]] void execChild(const ExecArgs& exec) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::signal(SIGPIPE, SIG_DFL);
  ::execve(exec.argv[0], exec.argv.data(), exec.envp.data());
  static constexpr char kFailed[] = "failed to start program\n";
  (void)!::write(STDERR_FILENO, kFailed, sizeof kFailed - 1);
  ::_exit(127);
}

// Resetting to -1 makes a second call a no-op, so a descriptor number reused elsewhere is never
// closed.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

class PosixConsole final : public ConsoleProcess {
 public:
  PosixConsole(pid_t pid, int output, int error, int input, bool terminal)
      : pid_(pid), output_(output), error_(error), input_(input), terminal_(terminal) {}
  // Terminate runs first so the child is reaped before its descriptors go. On a terminal, input_
  // and output_ are the same master fd, so it is closed once, through output_.
  ~PosixConsole() override {
    Terminate();
    closeFd(output_);
    closeFd(error_);
    if (!terminal_) closeFd(input_);
  }

  int OutputFd() const override { return output_; }
  int ErrorFd() const override { return error_; }
  int InputFd() const override { return input_; }

  // On a terminal, input and output share the master, so closing input here would cut the output
  // too.
  void CloseInput() override {
    if (!terminal_) closeFd(input_);
  }

  Error Resize(uint32_t cols, uint32_t rows) override {
    if (!terminal_) return {};
    winsize size{};
    size.ws_col = static_cast<unsigned short>(cols);
    size.ws_row = static_cast<unsigned short>(rows);
    if (::ioctl(output_, TIOCSWINSZ, &size) != 0) return Errorf("resize failed: {}", std::strerror(errno));
    return {};
  }

  Error Signal(int signal) override {
    if (exit_) return Error::New("process already exited");
    if (::kill(pid_, signal) != 0) return Errorf("kill failed: {}", std::strerror(errno));
    return {};
  }

  // Once exit_ is set it is returned unchanged and waitpid is not called again.
  std::optional<ConsoleExit> Poll() override {
    if (!exit_) reap(WNOHANG);
    return exit_;
  }

  // A negative pid addresses the child's process group, whose ID is the child's pid because the
  // child leads its own session. If the child has already ended, only the group's leftovers are
  // killed. Otherwise the group gets SIGHUP and the child SIGTERM, polled for up to
  // kTerminateGrace, then the group gets SIGKILL.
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
    // A blocking wait after SIGKILL, so the child is always reaped before Terminate returns.
    if (!exit_) reap(0);
  }

 private:
  // EINTR restarts the wait. A result of 0 (WNOHANG, still running) or -1 leaves exit_ unset. A
  // death by signal gets code 128 plus the signal, e.g. SIGKILL (9) gives 137.
  void reap(int flags) {
    int status = 0;
    pid_t done = 0;
    do {
      done = ::waitpid(pid_, &status, flags);
    } while (done < 0 && errno == EINTR);
    if (done != pid_) return;
    if (WIFSIGNALED(status)) {
      exit_ = ConsoleExit{.code = 128 + WTERMSIG(status), .signal = WTERMSIG(status)};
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

// forkpty makes the child a session leader with the pty, sized from spec, as its terminal. The
// parent's master is close-on-exec and non-blocking, and it serves as both output and input; there
// is no separate error stream (-1).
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
  return std::unique_ptr<ConsoleProcess>(new PosixConsole(pid, master, -1, master, true));
}

// All six ends are close-on-exec. dup2 onto descriptors 0 to 2 clears that flag on the copies, so
// only stdin, stdout and stderr reach the new program.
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
  // If a later pipe2 fails, closeAll closes the pipes already made. errno is saved first because
  // close may change it.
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
  // setsid gives the child its own session and group, as forkpty does, so Terminate's group kill
  // reaches what it starts.
  if (pid == 0) {
    ::setsid();
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    execChild(exec);
  }
  // The parent drops the child's ends. Holding out[1] or err[1] would keep its reads from ever
  // seeing end of file.
  closeFd(in[0]);
  closeFd(out[1]);
  closeFd(err[1]);
  for (int fd : {out[0], err[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<ConsoleProcess>(new PosixConsole(pid, out[0], err[0], in[1], false));
}

}  // namespace

Result<std::unique_ptr<ConsoleProcess>> StartConsole(const ConsoleSpec& spec) {
  return spec.terminal ? startWithTerminal(spec) : startWithPipes(spec);
}

// $SHELL is used only as an absolute path this process may execute; otherwise /bin/sh.
std::string DefaultShell() {
  const char* shell = std::getenv("SHELL");
  if (shell != nullptr && shell[0] == '/' && ::access(shell, X_OK) == 0) return shell;
  return "/bin/sh";
}

}  // namespace corvane::ssh
