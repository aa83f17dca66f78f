/*
 * Runs a peer program as a child process whose stdin and stdout are pipes held by this object,
 * reads its output one line at a time, and collects its exit status with a bounded wait. The
 * constructor forks and execs. The destructor closes stdin first, so the peer sees end of input,
 * then waits up to ten seconds before closing stdout. Wait caches the status, because a child can
 * be reaped only once.
 */
#include "interop/go_peer.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace corvane::yamux::testing {

GoPeer::GoPeer(const std::string& binary, const std::vector<std::string>& args) {
  int in[2];
  int out[2];
  // On a pipe failure the object keeps pid_ and both descriptors at -1, so the destructor does
  // nothing.
  if (pipe(in) != 0 || pipe(out) != 0) return;
  pid_ = fork();
  // Child branch: the read end of `in` becomes stdin and the write end of `out` becomes stdout.
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[1]);
    close(out[0]);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    // Reached only when execv fails; _exit skips the parent's atexit handlers and stdio flushes
    // copied by fork.
    _exit(127);
  }
  // The parent drops the child's ends; reads on stdoutFd_ can then see end of file once the child
  // exits.
  close(in[0]);
  close(out[1]);
  stdinFd_ = in[1];
  stdoutFd_ = out[0];
}

GoPeer::~GoPeer() {
  if (stdinFd_ >= 0) close(stdinFd_);
  if (!status_ && pid_ > 0) Wait(std::chrono::seconds(10));
  if (stdoutFd_ >= 0) close(stdoutFd_);
}

std::string GoPeer::ReadLine() {
  std::string line;
  char c;
  while (read(stdoutFd_, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

std::string GoPeer::ReadAddress() {
  const std::string line = ReadLine();
  // rfind at position 0 is a prefix test; a line without the "ADDR " prefix yields an empty
  // string.
  return line.rfind("ADDR ", 0) == 0 ? line.substr(5) : std::string();
}

std::optional<int> GoPeer::Wait(std::chrono::seconds limit) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // A signal death is reported as 128 plus the signal number.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Past the deadline the child is killed and reaped; status_ becomes -1, so a later call returns
  // -1 rather than nullopt.
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  status_ = -1;
  return std::nullopt;
}

}  // namespace corvane::yamux::testing
