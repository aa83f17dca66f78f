#pragma once
// The management API client: GET requests that identify this agent by their headers,
// retried with exponential back-off while failures look transient, logged with secrets
// redacted; and the one typed call, the permanent tunnels assigned to an agent.
//
// After construction the client holds no mutable state: concurrent calls are safe. The
// pauses between attempts and each attempt's limit run on the injected time source.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/asio.h"
#include "core/cancel_scope.h"
#include "core/error.h"
#include "core/time_source.h"
#include "providers/assignments.h"
#include "providers/retry.h"

namespace corvane::httpclient {
class Client;
}

namespace corvane::providers {

struct ManagementClientSettings {
  std::string BaseURL;
  std::string APIKey;                           // the agent key: kept, never sent by these calls, never logged
  std::string ProxyURL;                         // "": the environment's proxy
  std::chrono::milliseconds RequestTimeout{0};  // 0: 60 s
  // "": "CorvaneAgent_<version or v4>/<build or unknown>[/<BIOS UUID>][/<UUID>]/<platform>"
  // of the fields below, as the session-verification client sends it.
  std::string UserAgent;
  std::string UUID;  // the agent's system UUID, sent as "X-CORVANE-UUID" when set
  std::string BiosUUID;
  std::string Version;
  std::string Build;
  bool DebugMode = false;            // false: no response previews are made or logged
  std::optional<RetryConfig> Retry;  // absent: DefaultRetryConfig
  TimeSourcePtr Time;                // null: the real one
};

class ManagementClient {
 public:
  static std::shared_ptr<ManagementClient> New(ManagementClientSettings settings);
  ~ManagementClient();

  // The tunnels assigned to agentUUID, possibly none. cancel bounds the whole call,
  // pauses included.
  Awaitable<Result<std::vector<PermanentTunnelAssignment>>> GetAssignedPermanentTunnels(CancelScopePtr cancel,
                                                                                        std::string agentUUID);

  const std::string& BaseURL() const { return baseURL_; }
  const std::string& UserAgent() const { return userAgent_; }
  const RetryConfig& Retry() const { return retryConfig_; }

 private:
  ManagementClient() = default;

  // The body of a 200 answer to GET path, retried as the retry configuration says.
  Awaitable<Result<std::string>> retryableGet(CancelScopePtr cancel, std::string path);
  // One attempt.
  Awaitable<Result<std::string>> get(std::string path);
  void setHeaders(std::vector<std::pair<std::string, std::string>>& headers) const;

  std::shared_ptr<httpclient::Client> httpClient_;
  std::string baseURL_;
  std::string apiKey_;  // held for calls that authenticate; the GET calls do not send it
  std::string userAgent_;
  std::string uuid_;
  bool debugMode_ = false;
  RetryConfig retryConfig_;
  TimeSourcePtr time_;
};

}  // namespace corvane::providers
