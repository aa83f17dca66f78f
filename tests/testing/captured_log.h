#pragma once
// Installs a process-wide logger (debug lines on request) whose standard output is
// captured, for the life of one test.

#include <mutex>
#include <string>

namespace corvane::testing {

class CapturedLog {
 public:
  explicit CapturedLog(bool debug = false);
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::string Text() const;

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

}  // namespace corvane::testing
