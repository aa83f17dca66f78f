#include "counting_allocator.h"

#include <errno.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> gAllocs{0};
std::atomic<std::size_t> gBytes{0};
// Constant-initialized: touching it allocates nothing, even from inside malloc.
thread_local std::size_t tAllocs = 0;

void countAllocation(std::size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  gBytes.fetch_add(n, std::memory_order_relaxed);
  ++tAllocs;
}
}  // namespace

namespace corvane::bench {
std::size_t AllocationCount() { return gAllocs.load(); }
std::size_t AllocatedBytes() { return gBytes.load(); }
std::size_t ThreadAllocationCount() { return tAllocs; }
}  // namespace corvane::bench

// glibc lets a program replace the malloc family and reach its own through __libc_*.
#if defined(__GLIBC__)
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t n) noexcept {
  countAllocation(n);
  return __libc_malloc(n);
}
void* calloc(std::size_t k, std::size_t n) noexcept {
  countAllocation(k * n);
  return __libc_calloc(k, n);
}
void* realloc(void* p, std::size_t n) noexcept {
  countAllocation(n);
  return __libc_realloc(p, n);
}
void* aligned_alloc(std::size_t align, std::size_t n) noexcept {
  countAllocation(n);
  return __libc_memalign(align, n);
}
void* memalign(std::size_t align, std::size_t n) noexcept {
  countAllocation(n);
  return __libc_memalign(align, n);
}
int posix_memalign(void** out, std::size_t align, std::size_t n) noexcept {
  countAllocation(n);
  *out = __libc_memalign(align, n);
  return *out == nullptr ? ENOMEM : 0;
}
void free(void* p) noexcept { __libc_free(p); }
}
#else
void* operator new(std::size_t n) {
  countAllocation(n);
  if (void* p = std::malloc(n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif
