#pragma once
// SubprocessRuntime: the life of the process around one hosted feature.
//
// It creates the process-wide logger, subscribes to the interrupt and termination
// signals, reads the configuration, starts the feature, waits for a signal and stops
// the feature within a bound. A signal that arrives while the feature is still starting
// (for example still waiting for the agent's pipe) cancels the start and shuts down the
// same way, so the process can always be stopped without force.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "core/asio.h"
#include "core/cancel_scope.h"
#include "core/error.h"
#include "core/task_group.h"
#include "core/time.h"
#include "env/env.h"
#include "logger/logger.h"
#include "supervisor/feature.h"
#include "supervisor/termination_signals.h"

namespace corvane::supervisor {

struct RuntimeOptions {
  env::Getenv getenv = env::ProcessGetenv;
  // Where log lines go besides the file (null: standard output).
  logger::OutputSink stdoutSink;
  std::chrono::nanoseconds stopTimeout = std::chrono::seconds(30);
  std::function<std::unique_ptr<TerminationSignals>(const asio::any_io_executor&)> subscribeSignals =
      SubscribeTerminationSignals;
};

class SubprocessRuntime {
 public:
  SubprocessRuntime(std::shared_ptr<Feature> feature, Time startTime, RuntimeOptions options = {});

  // The whole life of the process after start-up. Runs on the caller's executor.
  Awaitable<Error> Run();

  // The current configuration; absent before Run has read it.
  std::optional<env::Config> GetConfig() const;

  // level: "debug" (written only in debug mode), "info", "warn", "error"; any other
  // word logs at info. Nothing is written while there is no logger.
  void Log(std::string_view level, std::string_view message,
           std::source_location loc = std::source_location::current()) const;

  Time StartTime() const { return startTime_; }

  // True when the last Run gave up waiting for the feature's Stop.
  bool StopAbandoned() const { return stopAbandoned_.load(); }

 private:
  void initLogger();
  void loadConfig();
  Awaitable<void> watchSignals();
  Awaitable<void> stopFeature();
  Awaitable<void> finish(TaskGroup& watcher);

  std::shared_ptr<Feature> feature_;
  CancelScopePtr scope_;
  Time startTime_;
  RuntimeOptions options_;
  mutable std::shared_mutex configMu_;
  std::optional<env::Config> config_;
  std::shared_ptr<logger::Logger> logger_;
  std::unique_ptr<TerminationSignals> signals_;
  std::atomic<bool> signalReceived_{false};
  std::atomic<bool> stopAbandoned_{false};
};

}  // namespace corvane::supervisor
