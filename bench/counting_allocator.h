#pragma once
// Every heap allocation of a benchmark process, C and C++ alike, is counted (Asio's
// handler memory and OpenSSL allocate with the C functions, not operator new). glibc lets
// a program replace the malloc family; elsewhere only operator new is counted.

#include <cstddef>

namespace corvane::bench {

// Allocations and requested bytes since the process started, all threads together.
std::size_t AllocationCount();
std::size_t AllocatedBytes();
// Allocations made by the calling thread since it started.
std::size_t ThreadAllocationCount();

}  // namespace corvane::bench
