#pragma once
// One console process on Windows: in a pseudo-console (ConPTY), so that full-screen
// console programs work, or over plain pipes where pseudo-consoles are missing or fail.
// Every process is started suspended and placed in a job of its own that ends the whole
// tree when the handle closes (or this process ends), so that no console child outlives
// the server.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/windows/owned_handle.h"
#include "platform/windows_console.h"

namespace corvane::platform {

// Whether kernel32 has CreatePseudoConsole; asked again at each use.
bool PseudoConsolesAvailable();

struct ConsoleStart {
  std::string executable;
  std::vector<std::string> args;
  std::vector<std::string> env;  // complete, "NAME=value"
  ConsoleSize size;
};

class PtyHandle {
 public:
  // A pseudo-console of start.size running the program.
  static Result<std::unique_ptr<PtyHandle>> StartWithConPTY(const ConsoleStart& start);
  // The program with its input from one pipe and both outputs into another, in a new
  // process group and without a window.
  static Result<std::unique_ptr<PtyHandle>> StartWithPipes(const ConsoleStart& start);

  ~PtyHandle();
  PtyHandle(const PtyHandle&) = delete;
  PtyHandle& operator=(const PtyHandle&) = delete;

  bool PipeMode() const { return pipeMode_; }
  uint32_t ProcessID() const { return processID_; }
  // One read of what the process (or its console) wrote; 0 at the end.
  Result<std::size_t> Read(std::span<char> buffer);
  // Input for the process; in a pseudo-console DEL arrives as backspace.
  Error Write(std::string_view data);
  // Pipe mode: the process reads the end of its input. A pseudo-console has no end of
  // input, as a terminal has none: nothing to do.
  void CloseInput();
  // Pipe mode: nothing to do. 0 becomes the default size, 10000 or more 9999.
  Error Resize(uint32_t cols, uint32_t rows);
  ConsoleSize Size() const;
  // Waits for the process: its exit code.
  Result<int> Wait();
  // Ends the process and everything it started, with exit code 1.
  Error Terminate();
  // Once the process has exited: ends what it left running and closes the
  // pseudo-console, so that Read reaches the end of the output once it is drained (a
  // pseudo-console keeps its output open until it is closed). Read may be running.
  void EndOutput();
  // Closes the pseudo-console and the pipes (the process's console ends with them);
  // the first error. A second call does nothing.
  Error Close();

 private:
  PtyHandle() = default;

  mutable std::mutex mu_;    // Close and Resize
  void* console_ = nullptr;  // HPCON; null in pipe mode and after Close
  OwnedHandle process_;
  OwnedHandle job_;
  OwnedHandle input_;   // our write end of the process's input
  OwnedHandle output_;  // our read end of its output
  ConsoleSize size_;
  bool pipeMode_ = false;
  uint32_t processID_ = 0;
};

}  // namespace corvane::platform
