#include "syscall_counter.h"

#if defined(__GLIBC__)
#include <dlfcn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

namespace {
thread_local uint64_t tCalls = 0;
}  // namespace

namespace corvane::bench {
uint64_t ThreadSyscallCount() { return tCalls; }
}  // namespace corvane::bench

#if defined(__GLIBC__)
namespace {
// libc's own function of the same name, found once.
template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
}  // namespace

// Each wrapper counts one call and hands it to libc unchanged.
#define CORVANE_COUNTED(ret, name, params, args, spec)     \
  extern "C" ret name params spec {                        \
    static const auto real = next<decltype(&name)>(#name); \
    ++tCalls;                                              \
    return real args;                                      \
  }

CORVANE_COUNTED(ssize_t, read, (int fd, void* buf, size_t n), (fd, buf, n), )
CORVANE_COUNTED(ssize_t, write, (int fd, const void* buf, size_t n), (fd, buf, n), )
CORVANE_COUNTED(ssize_t, readv, (int fd, const iovec* iov, int count), (fd, iov, count), )
CORVANE_COUNTED(ssize_t, writev, (int fd, const iovec* iov, int count), (fd, iov, count), )
CORVANE_COUNTED(ssize_t, recv, (int fd, void* buf, size_t n, int flags), (fd, buf, n, flags), )
CORVANE_COUNTED(ssize_t, send, (int fd, const void* buf, size_t n, int flags), (fd, buf, n, flags), )
CORVANE_COUNTED(ssize_t, recvmsg, (int fd, msghdr* msg, int flags), (fd, msg, flags), )
CORVANE_COUNTED(ssize_t, sendmsg, (int fd, const msghdr* msg, int flags), (fd, msg, flags), )
CORVANE_COUNTED(int, epoll_wait, (int fd, epoll_event* events, int max, int timeout), (fd, events, max, timeout), )
CORVANE_COUNTED(int, epoll_ctl, (int fd, int op, int target, epoll_event* event), (fd, op, target, event), noexcept)
CORVANE_COUNTED(int, timerfd_settime, (int fd, int flags, const itimerspec* value, itimerspec* old),
                (fd, flags, value, old), noexcept)
#undef CORVANE_COUNTED
#endif
