#include "logger/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "logger/file_sync.h"
#include "logger/line_format.h"
#include "logger/maintenance.h"
#include "logger/open_flags.h"
#include "logger/posix_file.h"

namespace corvane::logger {

namespace {

constexpr int64_t kDefaultMaxFileSize = 52428800;  // 50 MiB
constexpr int kDefaultRetentionDays = 7;

void writeStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

Options withDefaults(Options o) {
  if (o.componentName.empty()) o.componentName = "agent";
  if (o.maxFileSize == 0) o.maxFileSize = kDefaultMaxFileSize;
  if (o.retentionDays == 0) o.retentionDays = kDefaultRetentionDays;
  if (!o.clock) o.clock = DefaultClock();
  if (!o.stdoutSink) o.stdoutSink = writeStdout;
  return o;
}

}  // namespace

// A compression or clean-up run on its own thread; done is set as its last step so
// finished threads can be joined without waiting.
struct Logger::BackgroundTask {
  std::atomic<bool> done{false};
  std::jthread thread;
};

Logger::Logger(Options o)
    : debugMode_(o.debugMode),
      serviceName_(std::move(o.serviceName)),
      logDir_(std::move(o.logDir)),
      componentName_(std::move(o.componentName)),
      maxFileSize_(o.maxFileSize),
      retentionDays_(o.retentionDays),
      clock_(std::move(o.clock)),
      stdout_(std::move(o.stdoutSink)) {}

Logger::~Logger() { Close(); }

Result<std::shared_ptr<Logger>> Logger::New(Options options) {
  std::shared_ptr<Logger> logger(new Logger(withDefaults(std::move(options))));
  logger->initSyslog();
  if (!logger->logDir_.empty()) {
    if (Error err = logger->initFileLogging()) return Error::Wrap("failed to initialize file logging", err);
  }
  return logger;
}

// There is no system-log writer on any platform: every line goes to standard output,
// which the agent's service captures, as on Windows where there is no syslog.
void Logger::initSyslog() {
#ifdef _WIN32
  warn("Note: Syslog not available on Windows, using file and console logging\n");
#endif
}

Error Logger::initFileLogging() {
  if (Error err = MakeDirs(logDir_, 0755)) return Error::Wrap("failed to create log directory", err);
  if (Error err = CleanupOldLogs(logDir_, componentName_, retentionDays_, clock_->Now(), stdout_)) {
    warn(fmt::format("Warning: Failed to cleanup old logs: {}\n", err));
  }
  std::lock_guard lock(mutex_);
  return rotationCheck(clock_->Now());
}

void Logger::Write(Level level, std::string_view message, std::source_location loc) {
  if (level == Level::Debug && !debugMode_) return;
  const Time now = clock_->Now();
  std::string line = FormatLine(now, level, level == Level::Debug ? LocationText(loc) : "", message);
  line.push_back('\n');
  if (!logDir_.empty()) {
    std::lock_guard lock(mutex_);
    if (Error err = rotationCheck(now)) warn(fmt::format("Warning: Log rotation failed: {}\n", err));
    // A failed write has nowhere better to go than the standard output below. Debug lines
    // reach the file at once but are not synced one by one: a sync waits for the disk
    // (milliseconds, far more when the disk is busy), and debug mode logs every stream's
    // steps on the event-loop thread that serves it. The next synced line, or the
    // kernel's write-back, takes them to the disk.
    if (fileWriter_ >= 0 && !WriteAll(fileWriter_, line, currentLogFile_) && level != Level::Debug) syncLine();
  }
  stdout_(line);
}

// The line just written reaches the disk before the logging call returns. A file that
// cannot be synced (a device, a full disk) is reported once, not at every line.
void Logger::syncLine() {
  Error err = SyncFileData(fileWriter_, currentLogFile_);
  if (!err || syncFailureReported_) return;
  syncFailureReported_ = true;
  warn(fmt::format("Warning: Failed to sync log file: {}\n", err));
}

Error Logger::rotationCheck(const Time& now) {
  const std::string target = (std::filesystem::path(logDir_) / LogFileName(componentName_, now)).string();
  const bool dateChanged = !currentLogFile_.empty() && currentLogFile_ != target;
  struct stat st {};
  const bool sizeExceeded =
      fileWriter_ >= 0 && !currentLogFile_.empty() && ::fstat(fileWriter_, &st) == 0 && st.st_size >= maxFileSize_;
  if (!dateChanged && !sizeExceeded && currentLogFile_ == target) return {};

  const std::string oldPath = currentLogFile_;
  if (fileWriter_ >= 0) {
    ::close(fileWriter_);
    fileWriter_ = -1;
  }
  if (sizeExceeded && !dateChanged) {
    if (Error err = TruncateLogFile(oldPath, maxFileSize_, now)) {
      warn(fmt::format("Warning: Failed to truncate log file: {}\n", err));
    }
  }
  if (dateChanged) {
    startBackground([oldPath, out = stdout_] { CompressLogFile(oldPath, out); });
    startBackground([dir = logDir_, component = componentName_, days = retentionDays_, clock = clock_, out = stdout_] {
      if (Error err = CleanupOldLogs(dir, component, days, clock->Now(), out)) {
        out(fmt::format("Warning: Failed to cleanup old logs: {}\n", err));
      }
    });
  }

  currentLogFile_ = target;
  const int fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CREAT | kOpenFlags, 0600);
  if (fd < 0) return Wrapf(PathError("open", target, errno), "failed to open log file {}", target);
  fileWriter_ = fd;
  syncFailureReported_ = false;
  return {};
}

void Logger::startBackground(std::function<void()> work) {
  std::lock_guard lock(tasksMutex_);
  // Finished tasks only need their threads joined; drop them so a long-running
  // process does not collect one thread per day.
  std::erase_if(tasks_, [](const std::unique_ptr<BackgroundTask>& t) { return t->done.load(); });
  auto task = std::make_unique<BackgroundTask>();
  task->thread = std::jthread([t = task.get(), work = std::move(work)] {
    work();
    t->done.store(true);
  });
  tasks_.push_back(std::move(task));
}

void Logger::WaitBackground() {
  for (;;) {
    std::vector<std::unique_ptr<BackgroundTask>> running;
    {
      std::lock_guard lock(tasksMutex_);
      running.swap(tasks_);
    }
    if (running.empty()) return;
    running.clear();  // joins every thread
  }
}

void Logger::Close() {
  {
    std::lock_guard lock(mutex_);
    if (fileWriter_ >= 0) {
      ::close(fileWriter_);
      fileWriter_ = -1;
    }
  }
  WaitBackground();
}

void Logger::warn(std::string_view text) const { stdout_(text); }

}  // namespace corvane::logger
