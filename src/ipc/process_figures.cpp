#include "ipc/process_figures.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <system_error>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// From the sanitizer run time's allocator interface (the address and the thread sanitizer alike).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
#include <malloc.h>
#elif defined(_WIN32)
#include <malloc.h>
#include <windows.h>
// windows.h first: the tool help declarations use its types.
#include <tlhelp32.h>
#endif

namespace corvane::ipc {

double HeapInUseMiB() {
  constexpr double kMiB = 1048576.0;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer replaces the allocator, so glibc's arenas hold nothing of ours.
  return static_cast<double>(__sanitizer_get_current_allocated_bytes()) / kMiB;
#elif defined(__GLIBC__)
  const struct mallinfo2 info = ::mallinfo2();
  // Small blocks from the arenas plus the large ones glibc maps on their own.
  return static_cast<double>(info.uordblks + info.hblkhd) / kMiB;
#elif defined(_WIN32)
  // The C run time's heap, block by block: the blocks in use are ours.
  std::size_t inUse = 0;
  _HEAPINFO entry{};
  while (_heapwalk(&entry) == _HEAPOK) {
    if (entry._useflag == _USEDENTRY) inUse += entry._size;
  }
  return static_cast<double>(inUse) / kMiB;
#else
  return 0;
#endif
}

int64_t ThreadCount() {
  int64_t count = 0;
#if defined(__linux__)
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++count;
#elif defined(_WIN32)
  // A snapshot holds every thread of the system; ours are those this process owns.
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot != INVALID_HANDLE_VALUE) {
    const DWORD self = ::GetCurrentProcessId();
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
      if (entry.th32OwnerProcessID == self) ++count;
    }
    ::CloseHandle(snapshot);
  }
#endif
  return std::max<int64_t>(count, 1);
}

std::string RuntimeVersion() {
#if defined(__clang__)
  std::string compiler = fmt::format("Clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  std::string compiler = fmt::format("GCC {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#elif defined(_MSC_VER)
  std::string compiler = fmt::format("MSVC {}", _MSC_FULL_VER);
#else
  std::string compiler = "unknown compiler";
#endif
#if defined(__GLIBCXX__)
  compiler += fmt::format(", libstdc++ {}", __GLIBCXX__);
#elif defined(_LIBCPP_VERSION)
  compiler += fmt::format(", libc++ {}", _LIBCPP_VERSION);
#endif
  return fmt::format("{}, C++{}", compiler, __cplusplus);
}

}  // namespace corvane::ipc
