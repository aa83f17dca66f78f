#pragma once
// A child process for end-to-end tests: started with its own environment, its output
// captured to files, always reaped (killed if still running) when the handle goes away;
// a sanitizer report in its standard error fails the running test then.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "testing/files_and_waits.h"

namespace corvane::testing {

class Process {
 public:
  // env: the complete environment ("NAME=value"). Output goes to outputDir/<name>.out
  // and outputDir/<name>.err.
  Process(std::vector<std::string> argv, std::vector<std::string> env, const std::string& outputDir,
          const std::string& name);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void Signal(int signo) const;
  int Pid() const { return pid_; }
  // The exit code, or -signal when a signal ended it; empty when still running at the limit.
  std::optional<int> WaitFor(std::chrono::milliseconds limit);
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  int pid_ = -1;
  std::optional<int> status_;
  std::string outPath_;
  std::string errPath_;
  int errFd_ = -1;
};

}  // namespace corvane::testing
