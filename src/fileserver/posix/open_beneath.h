#pragma once
// Opening a path beneath a directory without following any symbolic link, so that what
// is opened is the very entry the path names: a link put in its way after the path was
// checked makes the open fail instead of leading elsewhere.

#include <sys/types.h>

#include <string_view>

namespace corvane::fileserver {

// Owns one file descriptor; -1 means none.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.Release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();

  int Get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int Release();

 private:
  int fd_ = -1;
};

// How a path is walked: by the kernel (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS, Linux 5.6 and later), or one element at a time with O_NOFOLLOW.
enum class Walk { kKernel, kElements };

// The walk this kernel offers, found once.
Walk AvailableWalk();

// Opens relative from the directory descriptor dir with flags (and perm when creating).
// relative is a path of names below dir: no leading "/", no empty, "." or ".." element
// (those fail with EXDEV); empty means dir itself. No symbolic link is followed: one met
// on the way fails with ELOOP, except a final one when flags hold both O_PATH and
// O_NOFOLLOW, which opens the link itself. Returns the new descriptor (close-on-exec), or
// an empty one with errno set.
Descriptor OpenBeneath(int dir, std::string_view relative, int flags, mode_t perm, Walk walk = AvailableWalk());

}  // namespace corvane::fileserver
