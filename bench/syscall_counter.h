#pragma once
// System calls of the calling thread into the socket, event-poll, eventfd and timerfd
// interfaces, counted by wrapping libc's entry points in this process (glibc only; the
// futexes of contended locks are made inside libc and are not seen).

#include <cstdint>

namespace corvane::bench {

uint64_t ThreadSyscallCount();

}  // namespace corvane::bench
