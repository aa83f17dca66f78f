/*
 * Keeps the process-wide logger behind one mutex; ProcessLogger hands out a shared_ptr copy, so a
 * caller's logger stays alive even if it is replaced meanwhile.
 */
#include <mutex>

#include "logger/logger.h"

namespace corvane::logger {

namespace {

std::mutex processMutex;
std::shared_ptr<Logger> processLogger;  // guarded by processMutex

}  // namespace

void SetProcessLogger(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(processMutex);
  processLogger = std::move(logger);
}

std::shared_ptr<Logger> ProcessLogger() {
  std::lock_guard lock(processMutex);
  return processLogger;
}

void Close() {
  // ProcessLogger has released processMutex by now, so closing does not hold it.
  if (auto logger = ProcessLogger()) logger->Close();
}

}  // namespace corvane::logger
