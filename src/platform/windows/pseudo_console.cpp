/*
 * Starts one console program on Windows, either attached to a pseudo-console or over two anonymous
 * pipes, and lets the caller read, write, resize, wait for and end it. Both starts build their
 * pipes and a one-entry attribute list, then hand them to createInJob, which creates the process
 * suspended, puts it in a new kill-on-close job and only then resumes it. The resulting PtyHandle
 * owns the process, the job, the pseudo-console and this side's pipe ends, and mu_ guards console_
 * and size_ where Close, Resize, EndOutput and CloseInput meet. After the process exits, EndOutput
 * lets Read reach the end, and Close releases the pipes and finally the job, which ends whatever
 * still runs.
 */
#include "platform/windows/pseudo_console.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <utility>

#include "platform/windows/wide_text.h"

namespace corvane::platform {

namespace {

// The pseudo-console entry points, looked up at run time: older Windows lacks them.
using CreatePseudoConsoleFn = HRESULT(WINAPI*)(COORD, HANDLE, HANDLE, DWORD, void**);
using ResizePseudoConsoleFn = HRESULT(WINAPI*)(void*, COORD);
using ClosePseudoConsoleFn = void(WINAPI*)(void*);

constexpr DWORD_PTR kPseudoConsoleAttribute = 0x20016;  // PROC_THREAD_ATTRIBUTE_PSEUDOCONSOLE
// Upper bound for each dimension in Resize, applied before coord narrows it to SHORT; for example
// Resize(40000, 30) asks for 9999 columns and 30 rows.
constexpr uint32_t kMaxResizeDimension = 9999;

// Looks an export of kernel32 up by name on every call, with no caching; the result is null where
// the export is missing, and every caller tests for that before calling through it.
template <typename Fn>
Fn kernel32(const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), name)));
}

// Reads the thread's last error, so it must run right after the failing call, before any other
// call that could replace it.
Error lastError() {
  return Error::FromCode(ErrorCode(static_cast<int>(::GetLastError()), boost::system::system_category()));
}

Error withCause(std::string_view context, const Error& cause) { return Error::Wrap(context, cause); }

// Narrows each dimension to SHORT without a check; Resize clamps to kMaxResizeDimension first, so
// its values fit.
COORD coord(ConsoleSize size) { return COORD{static_cast<SHORT>(size.cols), static_cast<SHORT>(size.rows)}; }

// An anonymous pipe: read end and write end.
Error makePipe(OwnedHandle& read, OwnedHandle& write, bool childReads, bool inheritable) {
  // childReads says which end the child gets: true gives it the read end, as for its input, so the
  // write end loses the inherit flag; false gives it the write end, as for its output. With
  // inheritable false neither end can be inherited, which suits a pseudo-console that is handed
  // its ends directly.
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, inheritable ? TRUE : FALSE};
  if (!::CreatePipe(read.Out(), write.Out(), &attributes, 0)) return lastError();
  // Only the child's end may be inherited.
  if (inheritable) ::SetHandleInformation(childReads ? write.Get() : read.Get(), HANDLE_FLAG_INHERIT, 0);
  return {};
}

// A job that ends every process in it when its last handle closes.
Result<OwnedHandle> newJob() {
  OwnedHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job) return withCause("CreateJobObject failed", lastError());
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // When the last job handle closes, including when Windows closes this process's handles as it
  // ends, every process in the job is ended.
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.Get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
    return withCause("SetInformationJobObject failed", lastError());
  }
  return job;
}

// Attributes of one process start, deleted on every way out.
class AttributeList {
 public:
  // Sizing takes two calls: the first, with no list, is expected to fail and only reports the
  // bytes needed for one attribute; the second builds the list in a buffer of that size. A
  // constructor cannot return a Result, so a failure is kept in error_, which each caller checks
  // before using list().
  AttributeList() {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size);
    if (::InitializeProcThreadAttributeList(list(), 1, 0, &size)) {
      initialised_ = true;
    } else {
      error_ = withCause("InitializeProcThreadAttributeList failed", lastError());
    }
  }
  ~AttributeList() {
    // Only a list that was built is deleted; after a failed construction the buffer is just freed.
    if (initialised_) ::DeleteProcThreadAttributeList(list());
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;

  const Error& error() const { return error_; }
  LPPROC_THREAD_ATTRIBUTE_LIST list() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data()); }

 private:
  std::vector<char> buffer_;
  bool initialised_ = false;
  Error error_;
};

// What createInJob hands back: the owned process and job handles, and the id that ProcessID
// reports.
struct Started {
  OwnedHandle process;
  OwnedHandle job;
  uint32_t processID = 0;
};

// Creates the process suspended, places it in a new job, then lets it run: a process
// in its job before its first instruction cannot leave children outside it.
Result<Started> createInJob(const ConsoleStart& start, STARTUPINFOEXW& startup, DWORD flags, bool inherit) {
  // Fails on an executable or argument that is not UTF-8; the environment block is built as
  // UTF-16, which CREATE_UNICODE_ENVIRONMENT declares to CreateProcessW.
  auto executable = Widen(start.executable);
  if (!executable) return executable.error();
  auto commandLine = Widen(BuildCommandLine(start.executable, start.args));
  if (!commandLine) return commandLine.error();
  std::u16string block = BuildEnvBlock(start.env);
  // The job exists before the process, so a job failure leaves nothing running.
  auto job = newJob();
  if (!job) return job.error();
  PROCESS_INFORMATION info{};
  // The command line is passed as writable data because CreateProcessW may modify that buffer.
  // EXTENDED_STARTUPINFO_PRESENT makes Windows read the attribute list of startup, and
  // CREATE_SUSPENDED keeps the process from running until it is in the job.
  if (!::CreateProcessW(executable->c_str(), commandLine->data(), nullptr, nullptr, inherit ? TRUE : FALSE,
                        flags | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                        block.data(), nullptr, &startup.StartupInfo, &info)) {
    return withCause("CreateProcess failed", lastError());
  }
  Started started{.process = OwnedHandle(info.hProcess), .job = std::move(*job), .processID = info.dwProcessId};
  // The thread handle is needed only for ResumeThread and closes when this function returns.
  OwnedHandle thread(info.hThread);
  if (!::AssignProcessToJobObject(started.job.Get(), started.process.Get()) ||
      ::ResumeThread(thread.Get()) == static_cast<DWORD>(-1)) {
    // Taken before TerminateProcess, which could replace the last error; when the Started goes
    // away on this return its job handle closes too, and the kill-on-close limit ends anything
    // already in the job.
    const Error err = lastError();
    ::TerminateProcess(started.process.Get(), 1);
    return withCause("CreateProcess failed", err);
  }
  return started;
}

}  // namespace

bool PseudoConsolesAvailable() { return kernel32<CreatePseudoConsoleFn>("CreatePseudoConsole") != nullptr; }

Result<std::unique_ptr<PtyHandle>> PtyHandle::StartWithConPTY(const ConsoleStart& start) {
  const auto createConsole = kernel32<CreatePseudoConsoleFn>("CreatePseudoConsole");
  // The same shape as a failed call's message, with code 0 since no call was made.
  if (createConsole == nullptr) return Error::New("CreatePseudoConsole failed: not available (code: 0)");
  OwnedHandle consoleInput, input, output, consoleOutput;
  // consoleInput is the console's read end and input ours to write; output is ours to read and
  // consoleOutput the console's write end.
  if (Error err = makePipe(consoleInput, input, true, false)) return withCause("failed to create input pipe", err);
  if (Error err = makePipe(output, consoleOutput, false, false)) return withCause("failed to create output pipe", err);
  // The handle exists before the console so that console_ lands in it and, on any later failure,
  // the destructor's Close closes the console.
  std::unique_ptr<PtyHandle> handle(new PtyHandle());
  handle->size_ = start.size;
  const HRESULT created =
      createConsole(coord(start.size), consoleInput.Get(), consoleOutput.Get(), 0, &handle->console_);
  if (created != S_OK) {
    // Cleared so the destructor's Close does not pass a failed console to ClosePseudoConsole.
    handle->console_ = nullptr;
    return Errorf("CreatePseudoConsole failed: {} (code: {})",
                  Error::FromCode(ErrorCode(created, boost::system::system_category())), static_cast<long>(created));
  }
  // The console holds its own copies.
  consoleInput.Reset();
  // With this side's copy of the write end closed, the console holds the only writer of output, so
  // Read can see the end once the console closes.
  consoleOutput.Reset();
  handle->input_ = std::move(input);
  handle->output_ = std::move(output);

  AttributeList attributes;
  if (attributes.error()) return attributes.error();
  // The attribute value is the HPCON itself, with the size of a pointer.
  if (!::UpdateProcThreadAttribute(attributes.list(), 0, kPseudoConsoleAttribute, handle->console_, sizeof(void*),
                                   nullptr, nullptr)) {
    return withCause("UpdateProcThreadAttribute failed", lastError());
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  // Null standard handles, given explicitly: otherwise Windows hands the child copies of
  // this process's own standard handles whenever they are not console handles (a service
  // runs us with redirected ones), and the shell writes there instead of to its console.
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.lpAttributeList = attributes.list();
  // No extra creation flags and no handle inheritance: the child's streams come from the
  // pseudo-console.
  auto started = createInJob(start, startup, 0, false);
  if (!started) return started.error();  // the handle's destructor closes the console
  // From here the handle owns the process and the job, so closing it ends the tree.
  handle->process_ = std::move(started->process);
  handle->job_ = std::move(started->job);
  handle->processID_ = started->processID;
  return handle;
}

Result<std::unique_ptr<PtyHandle>> PtyHandle::StartWithPipes(const ConsoleStart& start) {
  OwnedHandle childInput, input, output, childOutput;
  // Both pipes are inheritable so the child can receive its ends; makePipe clears the flag on this
  // side's ends.
  if (Error err = makePipe(childInput, input, true, true)) return withCause("failed to create input pipe", err);
  if (Error err = makePipe(output, childOutput, false, true)) return withCause("failed to create output pipe", err);
  // The child inherits its two pipe ends and nothing else this process has open.
  AttributeList attributes;
  if (attributes.error()) return withCause("failed to start command", attributes.error());
  std::array<HANDLE, 2> inherited{childInput.Get(), childOutput.Get()};
  if (!::UpdateProcThreadAttribute(attributes.list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   sizeof(HANDLE) * inherited.size(), nullptr, nullptr)) {
    return withCause("failed to start command", lastError());
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = childInput.Get();
  startup.StartupInfo.hStdOutput = childOutput.Get();
  // Standard error shares the output pipe with standard output, so Read returns the two
  // interleaved.
  startup.StartupInfo.hStdError = childOutput.Get();
  startup.lpAttributeList = attributes.list();
  // Passing true for inheritance is what lets the two listed ends reach the child;
  // CREATE_NO_WINDOW and SW_HIDE keep any window from showing.
  auto started = createInJob(start, startup, CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW, true);
  if (!started) return withCause("failed to start command", started.error());
  // The child's ends close when this function returns, leaving the child's copies as the only
  // ones, so Read ends once every process holding the write end has closed it.
  std::unique_ptr<PtyHandle> handle(new PtyHandle());
  handle->pipeMode_ = true;
  handle->size_ = start.size;
  handle->process_ = std::move(started->process);
  handle->job_ = std::move(started->job);
  handle->processID_ = started->processID;
  handle->input_ = std::move(input);
  handle->output_ = std::move(output);
  return handle;
}

PtyHandle::~PtyHandle() { Close(); }

// No lock: Read can block in ReadFile while EndOutput or Close runs. A missing output pipe reads
// as the end, and so do a broken pipe and end of file, both meaning no writer is left; one call
// never asks for more than MAXDWORD bytes.
Result<std::size_t> PtyHandle::Read(std::span<char> buffer) {
  if (!output_) return std::size_t{0};
  DWORD n = 0;
  if (!::ReadFile(output_.Get(), buffer.data(), static_cast<DWORD>(std::min<std::size_t>(buffer.size(), MAXDWORD)), &n,
                  nullptr)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return std::size_t{0};
    return Error::FromCode(ErrorCode(static_cast<int>(code), boost::system::system_category()));
  }
  return static_cast<std::size_t>(n);
}

// WriteFile may take fewer bytes than offered, so the loop writes the rest: 10 bytes of which 4
// are taken leave 6 for the next round. Pipe mode sends the bytes unchanged.
Error PtyHandle::Write(std::string_view data) {
  if (!input_) return Error::New("write to closed pipe");
  const std::string translated = pipeMode_ ? std::string(data) : TranslateConsoleInput(data);
  std::string_view rest = translated;
  while (!rest.empty()) {
    DWORD n = 0;
    if (!::WriteFile(input_.Get(), rest.data(), static_cast<DWORD>(std::min<std::size_t>(rest.size(), MAXDWORD)), &n,
                     nullptr)) {
      return lastError();
    }
    rest.remove_prefix(n);
  }
  return {};
}

void PtyHandle::CloseInput() {
  const std::lock_guard lock(mu_);
  // After this, Write refuses with "write to closed pipe".
  if (pipeMode_) input_.Reset();
}

void PtyHandle::EndOutput() {
  // The job is ended first, so nothing left in the tree keeps writing; the job handle itself stays
  // open until Close.
  if (job_) ::TerminateJobObject(job_.Get(), 1);
  void* console = nullptr;
  {
    const std::lock_guard lock(mu_);
    // Swapped out under the lock, so Close and Resize, which take the same lock, find null and
    // neither close nor use the console again.
    console = std::exchange(console_, nullptr);
  }
  // Outside the lock: closing waits until the console's last output has been read, and
  // a resize must not wait for that.
  if (console == nullptr) return;
  if (const auto close = kernel32<ClosePseudoConsoleFn>("ClosePseudoConsole"); close != nullptr) close(console);
}

Error PtyHandle::Resize(uint32_t cols, uint32_t rows) {
  const std::lock_guard lock(mu_);
  // Pipe mode succeeds without changing size_.
  if (pipeMode_) return {};
  if (console_ == nullptr) return Error::New("pseudo console not initialized");
  const auto resize = kernel32<ResizePseudoConsoleFn>("ResizePseudoConsole");
  // Each dimension is clamped first and StartSize then supplies the default for 0, so
  // Resize(12000, 0) asks for 9999 columns and the default rows.
  const ConsoleSize size = StartSize(std::min(cols, kMaxResizeDimension), std::min(rows, kMaxResizeDimension));
  // A kernel32 without the resize export reports E_NOTIMPL, which fails like any other result.
  const HRESULT result = resize != nullptr ? resize(console_, coord(size)) : E_NOTIMPL;
  if (result != S_OK) {
    return Errorf("ResizePseudoConsole failed: {}",
                  Error::FromCode(ErrorCode(result, boost::system::system_category())));
  }
  // size_ follows only a successful resize, so Size keeps the last size the console accepted.
  size_ = size;
  return {};
}

ConsoleSize PtyHandle::Size() const {
  const std::lock_guard lock(mu_);
  return size_;
}

// Blocks without a time limit; a failed exit-code query gives -1 rather than an error.
Result<int> PtyHandle::Wait() {
  if (!process_) return Error::New("no process to wait for");
  if (::WaitForSingleObject(process_.Get(), INFINITE) != WAIT_OBJECT_0) return lastError();
  DWORD code = 0;
  if (!::GetExitCodeProcess(process_.Get(), &code)) return -1;
  return static_cast<int>(code);
}

Error PtyHandle::Terminate() {
  // The job ends the whole tree; only when there is no job, or ending it fails, is the single
  // process ended, and the error returned is the last one Windows recorded.
  if (job_ && ::TerminateJobObject(job_.Get(), 1)) return {};
  if (process_ && ::TerminateProcess(process_.Get(), 1)) return {};
  return lastError();
}

// Release empties each OwnedHandle before CloseHandle runs, so a second Close finds nothing to
// close even after a failure, and the first close error is the one returned. process_ stays open,
// so Wait and Terminate still reach the process afterwards.
Error PtyHandle::Close() {
  const std::lock_guard lock(mu_);
  if (console_ != nullptr) {
    if (const auto close = kernel32<ClosePseudoConsoleFn>("ClosePseudoConsole"); close != nullptr) close(console_);
    console_ = nullptr;
  }
  Error first;
  for (OwnedHandle* pipe : {&input_, &output_}) {
    if (!*pipe) continue;
    if (!::CloseHandle(pipe->Release()) && !first) first = lastError();
  }
  // The job's last handle: whatever still runs of the tree ends with it.
  job_.Reset();
  return first;
}

}  // namespace corvane::platform
