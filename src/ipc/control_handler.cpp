/*
 * Handles the agent's control requests. Each handler decodes the request's JSON payload, reads the
 * shared state under that state's own lock, builds a JSON object and queues it as a reply through
 * the weakly held client. Callbacks are copied out under callbackMu_ and called after the lock is
 * released. A stop request sets the stopping flag and state and queues its reply. It then hands
 * the stop callback to tasks_ and fires scope_, so Done() fires only after the reply is queued.
 */
#include "ipc/control_handler.h"

#include <fmt/format.h>

#include <boost/json/value.hpp>

#include "ipc/client.h"
#include "ipc/process_figures.h"
#include "json/read.h"
#include "json/write.h"

namespace corvane::ipc {

namespace {

struct StopRequest {
  bool Graceful = false;
  std::chrono::nanoseconds Timeout{0};
  std::string Reason;
};

// Every read in the initializer list runs before any result is checked. The first error is then
// returned, in the order graceful, timeout, reason. The timeout integer is taken as nanoseconds.
Result<StopRequest> decodeStopRequest(std::string_view data) {
  auto object = json::ParseObject(data);
  if (!object) return object.error();
  StopRequest request;
  int64_t timeout = 0;
  for (auto err : {json::ReadBool(*object, "graceful", request.Graceful), json::ReadInt64(*object, "timeout", timeout),
                   json::ReadString(*object, "reason", request.Reason)}) {
    if (err) return err;
  }
  request.Timeout = std::chrono::nanoseconds(timeout);
  return request;
}

// Pause and resume requests carry only a "reason".
Error decodeReasonRequest(std::string_view data) {
  // The reason is decoded only to check that the payload is well formed; its value is not kept.
  auto object = json::ParseObject(data);
  if (!object) return object.error();
  std::string reason;
  return json::ReadString(*object, "reason", reason);
}

Result<bool> decodeIncludeDetails(std::string_view data) {
  auto object = json::ParseObject(data);
  if (!object) return object.error();
  bool includeDetails = false;
  if (Error err = json::ReadBool(*object, "include_details", includeDetails)) return err;
  return includeDetails;
}

// The stop action, in a task of its own; a failure becomes the last error. The stop
// closes the pipe client, which writes what is queued (the reply among it) first.
Awaitable<void> runStopAction(std::shared_ptr<ControlHandler> handler, ControlHandler::StopCallback onStop,
                              bool graceful, std::chrono::nanoseconds timeout) {
  // Awaited here, in the spawned task, so HandleStop and the receiver task running it return
  // before the stop finishes.
  const Error err = co_await onStop(graceful, timeout);
  if (err) handler->SetLastError(err.Text());
}

int64_t nanos(std::chrono::nanoseconds d) { return d.count(); }

}  // namespace

std::shared_ptr<ControlHandler> ControlHandler::NewControlHandler(std::string name, std::string version,
                                                                  std::shared_ptr<const Clock> clock) {
  // The constructor is private, so std::make_shared cannot reach it. Every handler is owned by a
  // shared_ptr, which shared_from_this in RegisterHandlers and HandleStop requires.
  return std::shared_ptr<ControlHandler>(new ControlHandler(std::move(name), std::move(version), std::move(clock)));
}

// startTime_ is read from clock_ in the initializer list, which works because clock_ is declared,
// and so initialised, before startTime_.
ControlHandler::ControlHandler(std::string name, std::string version, std::shared_ptr<const Clock> clock)
    : name_(std::move(name)),
      version_(std::move(version)),
      clock_(std::move(clock)),
      startTime_(clock_->Now()),
      scope_(CancelScope::New()) {}

void ControlHandler::SetClient(const std::shared_ptr<Client>& client) {
  std::unique_lock lock(clientMu_);
  client_ = client;
}

void ControlHandler::SetFeatures(std::vector<std::string> features) {
  std::lock_guard lock(featuresMu_);
  features_ = std::move(features);
}

void ControlHandler::SetStopCallback(StopCallback callback) {
  std::unique_lock lock(callbackMu_);
  onStop_ = std::move(callback);
}

void ControlHandler::SetPauseCallback(PauseCallback callback) {
  std::unique_lock lock(callbackMu_);
  onPause_ = std::move(callback);
}

void ControlHandler::SetResumeCallback(ResumeCallback callback) {
  std::unique_lock lock(callbackMu_);
  onResume_ = std::move(callback);
}

void ControlHandler::SetHealthCheckCallback(HealthCheckCallback callback) {
  std::unique_lock lock(callbackMu_);
  onHealthCheck_ = std::move(callback);
}

void ControlHandler::SetDetailsCallback(HealthCheckCallback callback) {
  std::unique_lock lock(callbackMu_);
  onDetails_ = std::move(callback);
}

void ControlHandler::SetLastError(std::string text) {
  std::lock_guard lock(lastErrorMu_);
  lastError_ = std::move(text);
  // The error time comes from the same clock as startTime_, so both are reported on one time base.
  lastErrorTime_ = clock_->Now();
}

void ControlHandler::RegisterHandlers(Client& client) {
  // Calling this again on the same client replaces the five earlier handlers, since
  // RegisterHandler keeps one handler per type.
  auto self = shared_from_this();
  client.RegisterHandler("ipc_health_check", [self](const Message& m) { return self->HandleHealthCheck(m); });
  client.RegisterHandler("ipc_stop", [self](const Message& m) { return self->HandleStop(m); });
  client.RegisterHandler("ipc_pause", [self](const Message& m) { return self->HandlePause(m); });
  client.RegisterHandler("ipc_resume", [self](const Message& m) { return self->HandleResume(m); });
  client.RegisterHandler("ipc_status", [self](const Message& m) { return self->HandleStatus(m); });
}

std::string ControlHandler::State() const {
  std::shared_lock lock(stateMu_);
  return state_;
}

void ControlHandler::setState(std::string_view state) {
  std::unique_lock lock(stateMu_);
  state_ = state;
}

// Returns the result of Send, so a lost connection or a full send queue becomes the handler's
// error. Success means only that the reply is queued, not that it has been written.
Error ControlHandler::sendResponse(const Message& request, std::string_view type, const boost::json::object& payload) {
  std::shared_ptr<Client> client;
  {
    std::shared_lock lock(clientMu_);
    // lock() yields null both when no client was set and when the client has already been
    // destroyed.
    client = client_.lock();
  }
  if (!client) return Error::New("IPC client not set");
  const boost::json::value data(payload);
  auto reply = NewMessage(type, name_, kAgentName, &data);
  if (!reply) return reply.error();
  // The reply reuses the request's ID; NewMessage gives it a fresh one.
  reply->ID = request.ID;
  return client->Send(*reply);
}

Awaitable<Error> ControlHandler::HandleHealthCheck(const Message& request) {
  const double memory = HeapInUseMiB();
  Time lastActivity;
  {
    std::lock_guard lock(lastActivityMu_);
    lastActivity = lastActivity_;
  }
  boost::json::object extra;
  {
    HealthCheckCallback onHealthCheck;
    {
      // The callback is copied under the shared lock and called after the lock is released. A
      // callback may therefore call a setter, which takes callbackMu_ exclusively, without
      // deadlocking.
      std::shared_lock lock(callbackMu_);
      onHealthCheck = onHealthCheck_;
    }
    if (onHealthCheck) extra = onHealthCheck();
  }
  boost::json::object reply;
  // Only stopping_ decides health here, so a paused subprocess still reports healthy, unlike in
  // ipc_status.
  reply["healthy"] = stopping_.load() == 0;
  reply["status"] = State();
  reply["uptime"] = nanos(clock_->Now().Since(startTime_));
  reply["last_activity"] = FormatRFC3339Nano(lastActivity);
  reply["active_tasks"] = activeTasks_.load();
  json::PutOmitEmpty(reply, "memory_usage_mb", memory);
  reply["version"] = version_;
  json::PutOmitEmpty(reply, "extra", std::move(extra));
  co_return sendResponse(request, "ipc_health_response", reply);
}

Awaitable<Error> ControlHandler::HandleStop(const Message& request) {
  auto decoded = decodeStopRequest(request.Data);
  if (!decoded) co_return decoded.error();
  // The flag and state are set before the reply is queued and stay set if queueing fails. In that
  // case no stop action starts and scope_ is not fired.
  stopping_ = 1;
  setState(kStateStopping);

  const int64_t active = activeTasks_.load();
  boost::json::object reply;
  reply["acknowledged"] = true;
  reply["active_tasks"] = active;
  // Five seconds per active task: 3 active tasks give 15,000,000,000 ns. With none the value is 0.
  json::PutOmitEmpty(reply, "estimated_shutdown_time", active > 0 ? nanos(active * std::chrono::seconds(5)) : 0);
  if (Error err = sendResponse(request, "ipc_stop_response", reply)) co_return err;

  StopCallback onStop;
  {
    std::shared_lock lock(callbackMu_);
    onStop = onStop_;
  }
  if (onStop) {
    const auto timeout =
        decoded->Timeout.count() == 0 ? std::chrono::nanoseconds(kDefaultStopTimeout) : decoded->Timeout;
    auto executor = co_await asio::this_coro::executor;
    // Spawned rather than awaited, so this handler returns before the stop closes the client.
    // WaitForStopAction completes once this task returns.
    tasks_.Spawn(executor, runStopAction(shared_from_this(), std::move(onStop), decoded->Graceful, timeout));
  }
  // Fired whether or not a stop callback was set, and only after the reply was queued.
  scope_->Cancel();
  co_return Error();
}

Awaitable<Error> ControlHandler::HandlePause(const Message& request) {
  if (Error err = decodeReasonRequest(request.Data)) co_return err;
  // The state changes and the reply is sent even when onPause fails; the failure is kept only as
  // the last error.
  paused_ = 1;
  setState(kStatePaused);
  PauseCallback onPause;
  {
    std::shared_lock lock(callbackMu_);
    onPause = onPause_;
  }
  if (onPause) {
    if (Error err = onPause()) SetLastError(err.Text());
  }
  boost::json::object reply;
  reply["paused"] = true;
  reply["active_tasks"] = activeTasks_.load();
  co_return sendResponse(request, "ipc_pause_response", reply);
}

Awaitable<Error> ControlHandler::HandleResume(const Message& request) {
  if (Error err = decodeReasonRequest(request.Data)) co_return err;
  // As with pause, a failing onResume is recorded as the last error and does not stop the reply.
  paused_ = 0;
  setState(kStateRunning);
  ResumeCallback onResume;
  {
    std::shared_lock lock(callbackMu_);
    onResume = onResume_;
  }
  if (onResume) {
    if (Error err = onResume()) SetLastError(err.Text());
  }
  boost::json::object reply;
  reply["resumed"] = true;
  co_return sendResponse(request, "ipc_resume_response", reply);
}

Awaitable<Error> ControlHandler::HandleStatus(const Message& request) {
  auto includeDetails = decodeIncludeDetails(request.Data);
  if (!includeDetails) co_return includeDetails.error();
  const double memory = HeapInUseMiB();
  std::string lastError;
  Time lastErrorTime;
  {
    std::lock_guard lock(lastErrorMu_);
    lastError = lastError_;
    lastErrorTime = lastErrorTime_;
  }
  std::vector<std::string> features;
  {
    std::lock_guard lock(featuresMu_);
    features = features_;
  }
  boost::json::object extra;
  // The order sets precedence. extra_ goes in first, the callback's entries overwrite equal keys,
  // and the two detail figures overwrite both. For example, a callback key "thread_count" is
  // replaced by ThreadCount().
  if (*includeDetails) {
    {
      std::lock_guard lock(extraMu_);
      extra = extra_;
    }
    HealthCheckCallback onDetails;
    {
      std::shared_lock lock(callbackMu_);
      onDetails = onDetails_;
    }
    if (onDetails) {
      for (auto& [key, value] : onDetails()) extra[key] = std::move(value);
    }
    extra[kDetailThreadCount] = ThreadCount();
    extra[kDetailRuntimeVersion] = RuntimeVersion();
  }

  boost::json::object reply;
  reply["name"] = name_;
  reply["version"] = version_;
  reply["state"] = State();
  // Unlike the health check, being paused also makes this false.
  reply["healthy"] = stopping_.load() == 0 && paused_.load() == 0;
  reply["uptime"] = nanos(clock_->Now().Since(startTime_));
  reply["start_time"] = FormatRFC3339Nano(startTime_);
  reply["active_tasks"] = activeTasks_.load();
  reply["completed_tasks"] = completedTasks_.load();
  reply["failed_tasks"] = failedTasks_.load();
  json::PutOmitEmpty(reply, "last_error", boost::json::string_view(lastError));
  // Written even when no error was ever recorded, in which case it formats the default Time.
  reply["last_error_time"] = FormatRFC3339Nano(lastErrorTime);
  json::PutOmitEmpty(reply, "memory_usage_mb", memory);
  boost::json::array featureList(features.begin(), features.end());
  json::PutOmitEmpty(reply, "features", std::move(featureList));
  json::PutOmitEmpty(reply, "extra", std::move(extra));
  co_return sendResponse(request, "ipc_status_response", reply);
}

}  // namespace corvane::ipc
