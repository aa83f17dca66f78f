#pragma once
// The processes behind "shell" and "exec": one interface, one implementation per system
// (posix/console.cpp: a pseudo-terminal or pipes; windows/console.cpp: a pseudo-console
// or pipes). Used from one SSH connection thread, whose libssh event watches the
// process's output handles.

#include <libssh/libssh.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace corvane::ssh {

// What a session gives the process it starts.
struct ConsoleRequest {
  // The client's command for "exec"; none for "shell".
  std::optional<std::string> command;
  bool terminal = false;  // a (pseudo-)terminal of the size below, else pipes
  uint32_t cols = 80;
  uint32_t rows = 24;
  std::string termType;                        // from "pty-req"
  std::map<std::string, std::string> envVars;  // accepted "env" requests
  std::string username;                        // the SSH user name
  std::string tunnelSessionID;
  std::string hostUUID;
  std::string email;
  std::string userUuid;
};

// How a process ended: an exit code, or the signal that ended it.
struct ConsoleExit {
  int code = 0;
  std::string signal;  // the signal's name without "SIG"; empty when the process exited
  std::string notice;  // written to the client before the exit is reported; may be empty
};

class ConsoleProcess {
 public:
  virtual ~ConsoleProcess() = default;
  // Where the process's output is read: the terminal, or standard output.
  virtual socket_t OutputHandle() const = 0;
  // Standard error of a process that has it apart; SSH_INVALID_SOCKET otherwise.
  virtual socket_t ErrorHandle() const = 0;
  // One read of what handle (one of the two above) holds now: the bytes read, 0 when
  // nothing is there yet, or none at its end.
  virtual std::optional<std::size_t> ReadOutput(socket_t handle, std::span<char> buffer) = 0;
  // Input for the process; false once it takes no more.
  virtual bool WriteInput(std::string_view data) = 0;
  // Ends the input (end of file on a pipe; nothing to do on a terminal).
  virtual void CloseInput() = 0;
  virtual Error Resize(uint32_t cols, uint32_t rows) = 0;
  virtual Error Signal(int signal) = 0;
  // The end of the process, once it has ended and its output is all readable (never
  // blocks).
  virtual std::optional<ConsoleExit> Poll() = 0;
  // Ends the process and everything it started, waiting a bounded time; idempotent.
  virtual void Terminate() = 0;
};

// Starts the shell or the command of request with this system's shell.
Result<std::unique_ptr<ConsoleProcess>> StartConsole(const ConsoleRequest& request, std::string_view sessionID);

}  // namespace corvane::ssh
