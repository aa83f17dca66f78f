#pragma once
// The processes behind "shell" and "exec": one interface, the operating system's side in
// console_posix.cpp (a pseudo-terminal or pipes). Used from one SSH connection thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace corvane::ssh {

struct ConsoleSpec {
  std::string program;
  std::vector<std::string> args;  // after the program name
  std::vector<std::string> env;   // "NAME=value", complete
  bool terminal = false;          // a pseudo-terminal of the size below, else pipes
  uint32_t cols = 80;
  uint32_t rows = 24;
};

// How a process ended: an exit code, or the signal that ended it.
struct ConsoleExit {
  int code = 0;
  std::optional<int> signal;
};

class ConsoleProcess {
 public:
  virtual ~ConsoleProcess() = default;
  // Where the process's output is read: the terminal, or standard output.
  virtual int OutputFd() const = 0;
  // Standard error of a process without terminal; -1 with one.
  virtual int ErrorFd() const = 0;
  // Where input is written; -1 once closed.
  virtual int InputFd() const = 0;
  // Ends the input (end of file on a pipe; nothing to do on a terminal).
  virtual void CloseInput() = 0;
  virtual Error Resize(uint32_t cols, uint32_t rows) = 0;
  virtual Error Signal(int signal) = 0;
  // The end of the process, once it has ended (never blocks).
  virtual std::optional<ConsoleExit> Poll() = 0;
  // Ends the process and everything it started, waiting a bounded time; idempotent.
  virtual void Terminate() = 0;
};

Result<std::unique_ptr<ConsoleProcess>> StartConsole(const ConsoleSpec& spec);

// The login shell of this process's user: $SHELL, else /bin/sh.
std::string DefaultShell();

}  // namespace corvane::ssh
