#pragma once
// Figures about this process that the control replies report.

#include <cstdint>
#include <string>

namespace corvane::ipc {

// Bytes currently allocated on the process's heap, in MiB (1,048,576 bytes); 0 when the
// allocator cannot tell.
double HeapInUseMiB();

// Threads currently running in the process: at least 1.
int64_t ThreadCount();

// The compiler and standard library the program was built with, for example
// "GCC 12.2.0, libstdc++ 20220819, C++202002".
std::string RuntimeVersion();

}  // namespace corvane::ipc
