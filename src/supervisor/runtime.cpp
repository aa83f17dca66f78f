/*
 * Runs one hosted feature for the life of the process. Run sets up the logger, the signal
 * subscription and the configuration, starts the feature and then waits on a cancel scope. A
 * separate watcher task turns the first termination signal into a cancel of that scope, which ends
 * either the start or the wait. The feature is then stopped within options_.stopTimeout, and the
 * subscription is released on the same executor before Run returns. The configuration sits behind
 * a shared mutex, so GetConfig readers always get a whole copy.
 */
#include "supervisor/runtime.h"

#include <filesystem>

#include "core/task_group.h"

namespace corvane::supervisor {

namespace {

// 50 MiB (50 × 1024 × 1024 bytes) per log file, passed to the logger as maxFileSize.
constexpr int64_t kLogFileLimit = 52'428'800;
constexpr int kLogRetentionDays = 7;

// Holds the feature and the result slot by shared ownership, so the stop task can still write its
// result after stopFeature has stopped waiting for it.
Awaitable<void> runStop(std::shared_ptr<Feature> feature, std::shared_ptr<Error> result) {
  *result = co_await feature->Stop();
}

}  // namespace

SubprocessRuntime::SubprocessRuntime(std::shared_ptr<Feature> feature, Time startTime, RuntimeOptions options)
    : feature_(std::move(feature)), startTime_(startTime), options_(std::move(options)) {}

std::optional<env::Config> SubprocessRuntime::GetConfig() const {
  std::shared_lock lock(configMu_);
  return config_;
}

void SubprocessRuntime::Log(std::string_view level, std::string_view message, std::source_location loc) const {
  if (!logger_) return;
  logger::Level l = logger::Level::Info;
  // Any level word not matched here falls through to Info; debug lines are dropped unless the
  // logger was created in debug mode.
  if (level == "debug") {
    if (!logger_->DebugMode()) return;
    l = logger::Level::Debug;
  } else if (level == "warn") {
    l = logger::Level::Warn;
  } else if (level == "error") {
    l = logger::Level::Error;
  }
  logger_->Write(l, message, loc);
}

void SubprocessRuntime::initLogger() {
  const std::string dataDir = options_.getenv("CORVANE_DATA_DIR");
  logger::Options o;
  o.serviceName = feature_->Name();
  o.componentName = feature_->Name();
  o.logDir = dataDir.empty() ? std::string() : (std::filesystem::path(dataDir) / "logs").string();
  // Only the exact string "true" enables debug mode; "1" or "TRUE" do not.
  o.debugMode = options_.getenv("CORVANE_DEBUG") == "true";
  o.maxFileSize = kLogFileLimit;
  o.retentionDays = kLogRetentionDays;
  o.stdoutSink = options_.stdoutSink;
  auto created = logger::Logger::New(std::move(o));
  // A logger failure is not fatal: the message goes to stderr and the runtime goes on with logger_
  // null, so every Log call becomes a no-op.
  if (!created.ok()) {
    std::fprintf(stderr, "[%s] Failed to initialize logger: %s\n", feature_->Name().c_str(),
                 created.error().Text().c_str());
    return;
  }
  logger_ = std::move(created).value();
  logger::SetProcessLogger(logger_);
}

void SubprocessRuntime::loadConfig() {
  env::Config config = env::GetConfig(options_.getenv);
  std::unique_lock lock(configMu_);
  config_ = std::move(config);
}

Awaitable<void> SubprocessRuntime::watchSignals() {
  // Reads exactly one signal; after the first it returns and never reads the queue again.
  const std::string name = co_await signals_->Next();
  if (name.empty()) co_return;  // unsubscribed at the end of Run
  Log("info", fmt::format("Received signal {}, shutting down", name));
  signalReceived_ = true;
  // Cancelling the scope either aborts a Start that is still running or ends the scope_->Wait in
  // Run, so both paths reach stopFeature.
  scope_->Cancel();
  // Later signals stay subscribed and queued, so a second one during the stop has no
  // effect (it neither interrupts the stop nor kills the process).
}

Awaitable<void> SubprocessRuntime::stopFeature() {
  auto result = std::make_shared<Error>();
  TaskGroup stopTask;
  stopTask.Spawn(co_await asio::this_coro::executor, runStop(feature_, result));
  // WaitFor returns false when stopTimeout (30 s by default) passes first; the stop task is then
  // left running and only the flag records it.
  if (!co_await stopTask.WaitFor(options_.stopTimeout)) {
    Log("warn", "Shutdown timeout exceeded, forcing exit");
    stopAbandoned_ = true;
  } else if (*result) {
    Log("error", fmt::format("Error during shutdown: {}", *result));
  }
}

Awaitable<void> SubprocessRuntime::finish(TaskGroup& watcher) {
  // Cancelling the subscription first makes the pending Next return an empty name, so the watcher
  // ends and the Wait below can finish.
  signals_->Cancel();
  if (logger_) logger_->Close();
  // Also cancels on the start-failure path, where no signal has cancelled the scope.
  scope_->Cancel();
  co_await watcher.Wait();
  // The subscription belongs to the loop it was made on: release it before Run returns.
  signals_.reset();
}

Awaitable<Error> SubprocessRuntime::Run() {
  auto executor = co_await asio::this_coro::executor;
  scope_ = CancelScope::New();
  stopAbandoned_ = false;
  signalReceived_ = false;
  initLogger();
  // Subscribed before the config is read and the feature started, so a signal during start-up is
  // already caught.
  signals_ = options_.subscribeSignals(executor);
  TaskGroup watcher;
  watcher.Spawn(executor, watchSignals());
  loadConfig();
  Log("info", fmt::format("Starting {} {}", feature_->Name(), feature_->Version()));

  Error started = co_await feature_->Start(scope_);
  // If a signal arrived during Start, its result is not reported: the runtime goes straight to
  // stopping, as after a normal run.
  if (!signalReceived_) {
    if (started) {
      Log("error", fmt::format("Failed to start feature: {}", started));
      co_await finish(watcher);
      co_return started;
    }
    Log("info", "Feature started successfully");
    co_await scope_->Wait();
  }

  co_await stopFeature();
  Log("info", "Shutdown complete");
  co_await finish(watcher);
  co_return Error();
}

}  // namespace corvane::supervisor
