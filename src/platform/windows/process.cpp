#include "platform/windows/process.h"

#include <windows.h>

#include <algorithm>
#include <array>

#include "core/format.h"
#include "platform/windows/owned_handle.h"
#include "platform/windows/wide_text.h"

namespace corvane::platform {

namespace {

// How long the captured output may still arrive after the process ended: a grandchild
// that inherited the pipes can keep them open for ever.
constexpr DWORD kOutputGraceMillis = 5000;
constexpr DWORD kCancelRetryMillis = 100;

Error lastError(std::string_view context) {
  return Error::FromCode(ErrorCode(static_cast<int>(::GetLastError()), boost::system::system_category()), context);
}

// One argument in the form the C runtime's command-line parser (CommandLineToArgvW)
// reads back unchanged: quoted when it has blanks or quotes, backslashes doubled only
// where they precede a quote.
std::wstring quoteArgument(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    out.push_back(c);
    backslashes = 0;
  }
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

// Drains one pipe on its own thread, so that a child filling one pipe never blocks on
// the other.
struct PipeReader {
  explicit PipeReader(HANDLE readEnd) : pipe(readEnd) {}

  HANDLE pipe;
  std::string data;
  OwnedHandle thread;

  static DWORD WINAPI run(LPVOID self) {
    auto* reader = static_cast<PipeReader*>(self);
    std::array<char, 4096> buffer{};
    DWORD n = 0;
    while (::ReadFile(reader->pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr) && n > 0) {
      reader->data.append(buffer.data(), n);
    }
    return 0;
  }

  bool Start() {
    *thread.Out() = ::CreateThread(nullptr, 0, &PipeReader::run, this, 0, nullptr);
    return static_cast<bool>(thread);
  }

  // Waits for the end of the output; after the grace period the blocked read is
  // cancelled (again, should the cancel land between two reads).
  void Finish() {
    if (!thread) return;
    if (::WaitForSingleObject(thread.Get(), kOutputGraceMillis) != WAIT_TIMEOUT) return;
    do {
      ::CancelSynchronousIo(thread.Get());
    } while (::WaitForSingleObject(thread.Get(), kCancelRetryMillis) == WAIT_TIMEOUT);
  }
};

// A pipe whose read end stays here and whose write end the child inherits.
Error childPipe(OwnedHandle& read, OwnedHandle& write) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  if (!::CreatePipe(read.Out(), write.Out(), &inheritable, 0)) return lastError("CreatePipe");
  if (!::SetHandleInformation(read.Get(), HANDLE_FLAG_INHERIT, 0)) return lastError("SetHandleInformation");
  return {};
}

}  // namespace

Result<std::wstring> SystemProgram(std::wstring_view relative) {
  std::array<wchar_t, MAX_PATH> directory{};
  const UINT n = ::GetSystemDirectoryW(directory.data(), static_cast<UINT>(directory.size()));
  if (n == 0 || n >= directory.size()) return lastError("GetSystemDirectoryW");
  std::wstring path(directory.data(), n);
  path += L'\\';
  path += relative;
  return path;
}

ProcessOutput RunProcess(const std::wstring& program, const std::vector<std::string>& args,
                         std::optional<std::chrono::milliseconds> bound, std::string_view startContext,
                         const std::function<void(uint32_t processID)>& started) {
  ProcessOutput out;
  const auto startFailed = [&](const Error& cause) {
    out.error = Wrapf(cause, "{}", startContext);
    return out;
  };

  std::wstring commandLine = quoteArgument(program);
  for (const auto& arg : args) {
    auto wide = Widen(arg);
    if (!wide) return startFailed(wide.error());
    commandLine += L' ';
    commandLine += quoteArgument(*wide);
  }

  OwnedHandle stdoutRead, stdoutWrite, stderrRead, stderrWrite;
  if (auto err = childPipe(stdoutRead, stdoutWrite)) return startFailed(err);
  if (auto err = childPipe(stderrRead, stderrWrite)) return startFailed(err);
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  OwnedHandle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!nul) return startFailed(lastError("open NUL"));

  // The child inherits these three handles and nothing else this process has open,
  // whichever other thread made its handles inheritable at the time.
  SIZE_T attributeSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
  std::vector<char> attributeBuffer(attributeSize);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize)) {
    return startFailed(lastError("InitializeProcThreadAttributeList"));
  }
  std::array<HANDLE, 3> inherited{nul.Get(), stdoutWrite.Get(), stderrWrite.Get()};
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   sizeof(HANDLE) * inherited.size(), nullptr, nullptr)) {
    auto err = lastError("UpdateProcThreadAttribute");
    ::DeleteProcThreadAttributeList(attributes);
    return startFailed(err);
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = nul.Get();
  startup.StartupInfo.hStdOutput = stdoutWrite.Get();
  startup.StartupInfo.hStdError = stderrWrite.Get();
  startup.lpAttributeList = attributes;
  PROCESS_INFORMATION info{};
  // Suspended until started has run: a process placed in a job before its first
  // instruction cannot leave children outside it.
  const BOOL created = ::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                        CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                        nullptr, &startup.StartupInfo, &info);
  auto createError = created ? Error() : lastError("CreateProcessW");
  ::DeleteProcThreadAttributeList(attributes);
  if (!created) return startFailed(createError);
  OwnedHandle process(info.hProcess);
  OwnedHandle thread(info.hThread);
  // The child has its own copies now; the pipes end when it (and what it started) exits.
  stdoutWrite.Reset();
  stderrWrite.Reset();
  nul.Reset();

  PipeReader stdoutReader(stdoutRead.Get());
  PipeReader stderrReader(stderrRead.Get());
  if (!stdoutReader.Start() || !stderrReader.Start()) {
    auto err = lastError("CreateThread");
    ::TerminateProcess(process.Get(), 1);
    ::ResumeThread(thread.Get());
    // The terminated child's pipe ends are closed, so a reader that did start sees the end.
    ::WaitForSingleObject(process.Get(), INFINITE);
    stdoutReader.Finish();
    stderrReader.Finish();
    return startFailed(err);
  }
  if (started) started(static_cast<uint32_t>(info.dwProcessId));
  if (::ResumeThread(thread.Get()) == static_cast<DWORD>(-1)) {
    auto err = lastError("ResumeThread");
    ::TerminateProcess(process.Get(), 1);
    ::WaitForSingleObject(process.Get(), INFINITE);
    stdoutReader.Finish();
    stderrReader.Finish();
    return startFailed(err);
  }
  out.started = true;

  const DWORD limit = bound ? static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(
                                  bound->count(), 0, static_cast<std::chrono::milliseconds::rep>(INFINITE - 1)))
                            : INFINITE;
  const DWORD waited = ::WaitForSingleObject(process.Get(), limit);
  Error waitError;
  if (waited == WAIT_TIMEOUT) {
    waitError = Errorf("killed: time limit of {} passed", FormatDuration(*bound));
  } else if (waited != WAIT_OBJECT_0) {
    waitError = lastError("WaitForSingleObject");
  }
  if (waitError) {
    ::TerminateProcess(process.Get(), 1);
    ::WaitForSingleObject(process.Get(), INFINITE);
  }
  stdoutReader.Finish();
  stderrReader.Finish();
  out.standardOutput = std::move(stdoutReader.data);
  out.standardError = std::move(stderrReader.data);
  if (waitError) {
    out.error = waitError;
    return out;
  }
  DWORD exitCode = 0;
  if (!::GetExitCodeProcess(process.Get(), &exitCode)) {
    out.error = lastError("GetExitCodeProcess");
  } else if (exitCode != 0) {
    out.error = Errorf("exit status {}", exitCode);
  }
  return out;
}

}  // namespace corvane::platform
