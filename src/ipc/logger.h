#pragma once
// The logging interface the pipe client writes through; the hosting feature adapts its
// own log to it.

#include <fmt/format.h>

#include <memory>
#include <string_view>
#include <utility>

namespace corvane::ipc {

enum class LogLevel { Debug, Info, Warn, Error };

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Log(LogLevel level, std::string_view message) = 0;

  void Debug(std::string_view message) { Log(LogLevel::Debug, message); }
  void Info(std::string_view message) { Log(LogLevel::Info, message); }
  void Warn(std::string_view message) { Log(LogLevel::Warn, message); }
  void Error(std::string_view message) { Log(LogLevel::Error, message); }

  template <class... Args>
  void Debugf(fmt::format_string<Args...> format, Args&&... args) {
    Log(LogLevel::Debug, fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Infof(fmt::format_string<Args...> format, Args&&... args) {
    Log(LogLevel::Info, fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Warnf(fmt::format_string<Args...> format, Args&&... args) {
    Log(LogLevel::Warn, fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Errorf(fmt::format_string<Args...> format, Args&&... args) {
    Log(LogLevel::Error, fmt::format(format, std::forward<Args>(args)...));
  }
};

// A logger that discards everything: the client's default.
std::shared_ptr<Logger> NewDiscardLogger();

}  // namespace corvane::ipc
