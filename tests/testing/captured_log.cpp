/*
 * Installs a process logger whose standard output is appended to text_ under a mutex, and removes
 * it again on destruction. Text returns a copy taken under the same mutex.
 */
#include "testing/captured_log.h"

#include <gtest/gtest.h>

#include "logger/logger.h"

namespace corvane::testing {

CapturedLog::CapturedLog(bool debug) {
  logger::Options options;
  options.serviceName = "test";
  options.debugMode = debug;
  options.stdoutSink = [this](std::string_view chunk) {
    std::lock_guard lock(mutex_);
    text_ += chunk;
  };
  auto made = logger::Logger::New(std::move(options));
  EXPECT_TRUE(made) << made.error();
  if (made) logger::SetProcessLogger(*made);
}

CapturedLog::~CapturedLog() { logger::SetProcessLogger(nullptr); }

std::string CapturedLog::Text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

}  // namespace corvane::testing
