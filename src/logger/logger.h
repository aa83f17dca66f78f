#pragma once
// The process's log: every line goes to standard output and, when a log directory is
// configured, to a daily file "<component>_<date>.log". The file is rotated at the
// first line of a new local date (the previous day's file is then compressed to
// ".gz" in the background), truncated in place when it reaches its size limit, and
// files older than the retention period are deleted.
//
// Logging never fails towards its caller: problems with the file become "Warning: ..."
// lines on standard output.

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/time.h"

namespace corvane::logger {

enum class Level : int { Debug = 0, Info = 1, Warn = 2, Error = 3 };

// Receives whole chunks of standard-output text, each ending with its newline.
using OutputSink = std::function<void(std::string_view)>;

struct Options {
  std::string serviceName;
  std::string logDir;  // empty: no file logging
  bool debugMode = false;
  std::string componentName;                    // empty: "agent"
  int64_t maxFileSize = 0;                      // 0: 52428800 bytes
  int retentionDays = 0;                        // 0: 7 days
  std::shared_ptr<const corvane::Clock> clock;  // null: corvane::DefaultClock()
  OutputSink stdoutSink;                        // null: the process's standard output
};

// A format string together with the source location of the code that wrote it. The
// location is captured where the format argument is converted, that is in the caller
// of the logging function, so no macro is needed.
template <class... A>
struct LocatedFormat {
  template <class S>
  requires std::is_convertible_v<const S&, fmt::format_string<A...>>
  consteval LocatedFormat(const S& text,  // NOLINT(google-explicit-constructor)
                          std::source_location where = std::source_location::current())
      : format(text), location(where) {}

  fmt::format_string<A...> format;
  std::source_location location;
};

class Logger {
 public:
  static Result<std::shared_ptr<Logger>> New(Options options);

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  ~Logger();

  // Writes one line at a level. Debug lines are dropped unless debug mode is on; in
  // debug mode they show loc as "file:line".
  void Write(Level level, std::string_view message, std::source_location loc = std::source_location::current());

  template <class... A>
  void Debugf(LocatedFormat<std::type_identity_t<A>...> f, A&&... args) {
    if (debugMode_) Write(Level::Debug, fmt::format(f.format, std::forward<A>(args)...), f.location);
  }
  template <class... A>
  void Infof(LocatedFormat<std::type_identity_t<A>...> f, A&&... args) {
    Write(Level::Info, fmt::format(f.format, std::forward<A>(args)...), f.location);
  }
  template <class... A>
  void Warnf(LocatedFormat<std::type_identity_t<A>...> f, A&&... args) {
    Write(Level::Warn, fmt::format(f.format, std::forward<A>(args)...), f.location);
  }
  template <class... A>
  void Errorf(LocatedFormat<std::type_identity_t<A>...> f, A&&... args) {
    Write(Level::Error, fmt::format(f.format, std::forward<A>(args)...), f.location);
  }

  bool DebugMode() const { return debugMode_; }

  // Closes the log file and waits for the background tasks. Later lines reach standard
  // output only, until a new date opens the next day's file.
  void Close();
  // Waits until the compression and clean-up tasks started so far have finished.
  void WaitBackground();

 private:
  struct BackgroundTask;

  explicit Logger(Options options);

  void initSyslog();
  Error initFileLogging();
  Error rotationCheck(const Time& now);  // under mutex_
  void syncLine();                       // under mutex_
  void startBackground(std::function<void()> work);
  void warn(std::string_view text) const;

  const bool debugMode_;
  int fileWriter_ = -1;  // descriptor of the current log file, -1 when none is open
  const std::string serviceName_;
  const std::string logDir_;
  const std::string componentName_;
  std::string currentLogFile_;
  bool syncFailureReported_ = false;  // for the open file
  std::mutex mutex_;  // guards fileWriter_, currentLogFile_ and syncFailureReported_: rotation and file writes
  const int64_t maxFileSize_;
  const int retentionDays_;
  const std::shared_ptr<const Clock> clock_;
  const OutputSink stdout_;

  std::mutex tasksMutex_;  // guards tasks_
  std::vector<std::unique_ptr<BackgroundTask>> tasks_;
};

// The process-wide logger, set once by the runtime at start.
void SetProcessLogger(std::shared_ptr<Logger> logger);
std::shared_ptr<Logger> ProcessLogger();

// Log through the process-wide logger; each does nothing when there is none.
template <class... A>
void LogDebugf(LocatedFormat<std::type_identity_t<A>...> f, A&&... args) {
  auto l = ProcessLogger();
  if (l && l->DebugMode()) l->Write(Level::Debug, fmt::format(f.format, std::forward<A>(args)...), f.location);
}
template <class... A>
void LogInfof(LocatedFormat<std::type_identity_t<A>...> f, A&&... args) {
  if (auto l = ProcessLogger()) l->Write(Level::Info, fmt::format(f.format, std::forward<A>(args)...), f.location);
}
template <class... A>
void LogWarnf(LocatedFormat<std::type_identity_t<A>...> f, A&&... args) {
  if (auto l = ProcessLogger()) l->Write(Level::Warn, fmt::format(f.format, std::forward<A>(args)...), f.location);
}
template <class... A>
void LogErrorf(LocatedFormat<std::type_identity_t<A>...> f, A&&... args) {
  if (auto l = ProcessLogger()) l->Write(Level::Error, fmt::format(f.format, std::forward<A>(args)...), f.location);
}
// Closes the process-wide logger's file.
void Close();

}  // namespace corvane::logger
