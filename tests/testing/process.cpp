#include "testing/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace corvane::testing {

namespace {

std::vector<char*> Pointers(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::string ReadFrom(int fd) {
  std::string text;
  char chunk[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, chunk, sizeof chunk, at);
    if (n <= 0) return text;
    text.append(chunk, static_cast<std::size_t>(n));
    at += n;
  }
}

// The sanitizers read their settings from these variables; a test run's settings (such as
// the race detector's suppressions) reach every child unless the test sets its own.
void PassSanitizerSettings(std::vector<std::string>& env) {
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    const std::string prefix = std::string(name) + "=";
    const bool set = std::any_of(env.begin(), env.end(), [&](const std::string& v) { return v.starts_with(prefix); });
    if (!set) env.push_back(prefix + value);
  }
}

// A sanitized child writes its reports to its standard error and often ends by a signal
// from the test, so neither its exit code nor its test shows them: the handle does.
void ExpectNoSanitizerReport(const std::string& err, const std::string& path) {
  constexpr std::array kHeadlines = {
      "WARNING: ThreadSanitizer:", "ERROR: AddressSanitizer:", "ERROR: LeakSanitizer:", "runtime error:"};
  for (const char* headline : kHeadlines) {
    if (err.find(headline) != std::string::npos) {
      ADD_FAILURE() << "sanitizer report in " << path << ":\n" << err;
      return;
    }
  }
}

}  // namespace

Process::Process(std::vector<std::string> argv, std::vector<std::string> env, const std::string& outputDir,
                 const std::string& name)
    : outPath_(outputDir + "/" + name + ".out"), errPath_(outputDir + "/" + name + ".err") {
  PassSanitizerSettings(env);
  auto args = Pointers(argv);
  auto vars = Pointers(env);
  // Opened here and kept, so the child's reports stay readable after a test removes its folder.
  errFd_ = ::open(errPath_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || errFd_ < 0 || in < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(errFd_, 2);
    ::execve(args[0], args.data(), vars.data());
    ::_exit(127);
  }
}

Process::~Process() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (errFd_ >= 0) {
    ExpectNoSanitizerReport(ReadFrom(errFd_), errPath_);
    ::close(errFd_);
  }
}

void Process::Signal(int signo) const {
  if (!status_) ::kill(pid_, signo);
}

std::optional<int> Process::WaitFor(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

std::string Process::Stdout() const { return ReadFile(outPath_); }
std::string Process::Stderr() const { return ReadFile(errPath_); }

}  // namespace corvane::testing
