#pragma once
// ControlHandler: answers the agent's five control requests (health check, stop, pause,
// resume, status) on the pipe client, keeps the subprocess's control state and calls
// back into the hosted feature for its stop, pause and resume actions and its health
// figures.
//
// Requests run on the client's receiver task, one at a time. The stop action runs in a
// task of the handler's own, after the reply is queued: the feature's stop closes the
// pipe client, and closing waits for the receiver task that is running this handler.

#include <atomic>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/asio.h"
#include "core/cancel_scope.h"
#include "core/error.h"
#include "core/task_group.h"
#include "core/time.h"
#include "ipc/message.h"

namespace corvane::ipc {

class Client;

// The control state: "running" (initial), "paused" or "stopping".
inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStatePaused = "paused";
inline constexpr std::string_view kStateStopping = "stopping";

// The stop callback's timeout when the request gives none.
inline constexpr std::chrono::seconds kDefaultStopTimeout{30};

// Keys of the two figures that "ipc_status" adds when "include_details" is true.
inline constexpr std::string_view kDetailThreadCount = "thread_count";
inline constexpr std::string_view kDetailRuntimeVersion = "runtime_version";

class ControlHandler : public std::enable_shared_from_this<ControlHandler> {
 public:
  using StopCallback = std::function<Awaitable<Error>(bool graceful, std::chrono::nanoseconds timeout)>;
  using PauseCallback = std::function<Error()>;
  using ResumeCallback = std::function<Error()>;
  using HealthCheckCallback = std::function<boost::json::object()>;

  // State "running", start time now (local time), no extra figures.
  static std::shared_ptr<ControlHandler> NewControlHandler(std::string name, std::string version,
                                                           std::shared_ptr<const Clock> clock = DefaultClock());

  // The client replies are queued on. Held weakly: the client owns the registered
  // handlers, which keep this handler alive.
  void SetClient(const std::shared_ptr<Client>& client);
  void SetFeatures(std::vector<std::string> features);
  void SetStopCallback(StopCallback callback);
  void SetPauseCallback(PauseCallback callback);
  void SetResumeCallback(ResumeCallback callback);
  void SetHealthCheckCallback(HealthCheckCallback callback);
  // Figures of the feature added to the "extra" of "ipc_status" when details are asked
  // for (the feature's own counters, beside the thread count and run-time version).
  void SetDetailsCallback(HealthCheckCallback callback);
  void SetLastError(std::string text);

  // Registers health check, stop, pause, resume and status with client, in that order.
  void RegisterHandlers(Client& client);

  // The request handlers. A payload that does not decode is returned as the error,
  // with no reply and no change of state.
  Awaitable<Error> HandleHealthCheck(const Message& request);
  Awaitable<Error> HandleStop(const Message& request);
  Awaitable<Error> HandlePause(const Message& request);
  Awaitable<Error> HandleResume(const Message& request);
  Awaitable<Error> HandleStatus(const Message& request);

  std::string State() const;
  // Fired once a stop request has been answered.
  const CancelScopePtr& Done() const { return scope_; }
  // Completes when the stop action started by a stop request has returned.
  Awaitable<void> WaitForStopAction() { return tasks_.Wait(); }

 private:
  ControlHandler(std::string name, std::string version, std::shared_ptr<const Clock> clock);

  void setState(std::string_view state);
  Error sendResponse(const Message& request, std::string_view type, const boost::json::object& payload);

  const std::string name_;
  const std::string version_;
  const std::shared_ptr<const Clock> clock_;
  const Time startTime_;

  mutable std::shared_mutex stateMu_;
  std::string state_{kStateRunning};

  // Nothing in this process changes the task figures; they are reported as they are.
  std::atomic<int64_t> activeTasks_{0};
  std::atomic<int64_t> completedTasks_{0};
  std::atomic<int64_t> failedTasks_{0};

  mutable std::mutex lastActivityMu_;
  Time lastActivity_;

  mutable std::mutex lastErrorMu_;
  std::string lastError_;
  Time lastErrorTime_;

  mutable std::mutex featuresMu_;
  std::vector<std::string> features_;

  mutable std::mutex extraMu_;
  boost::json::object extra_;

  std::atomic<int32_t> paused_{0};
  std::atomic<int32_t> stopping_{0};

  mutable std::shared_mutex clientMu_;
  std::weak_ptr<Client> client_;

  mutable std::shared_mutex callbackMu_;
  StopCallback onStop_;
  PauseCallback onPause_;
  ResumeCallback onResume_;
  HealthCheckCallback onHealthCheck_;
  HealthCheckCallback onDetails_;

  CancelScopePtr scope_;
  TaskGroup tasks_;
};

}  // namespace corvane::ipc
