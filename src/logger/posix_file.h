#pragma once
// Small POSIX file helpers for the log files: errors in the "op path: reason" form, an
// owning descriptor, whole-file reads and writes, and directory creation.

#include <string>
#include <string_view>

#include "core/error.h"

namespace corvane::logger {

// "<op> <path>: <reason>" for the errno value err, keeping the code.
Error PathError(std::string_view op, std::string_view path, int err);

// Owns one file descriptor; -1 means none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release();
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all of data, retrying short writes and interruptions.
Error WriteAll(int fd, std::string_view data, std::string_view path);
Result<std::string> ReadWholeFile(const std::string& path);
// Replaces the content of path (created with the given mode when missing).
Error WriteWholeFile(const std::string& path, std::string_view data, int mode);
// Creates dir and its missing parents with the given mode.
Error MakeDirs(const std::string& dir, int mode);

}  // namespace corvane::logger
