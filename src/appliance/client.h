#pragma once
// The session-verification client: asks the management appliance whether a session may
// proceed before any tunnel is opened for it. One per process, shared by all sessions.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/asio.h"
#include "core/error.h"
#include "sentry/sentry.h"

namespace corvane::httpclient {
class Client;
}

namespace corvane::appliance {

struct Settings {
  std::string BaseURL;
  std::string APIKey;                           // secret: never logged
  std::chrono::milliseconds RequestTimeout{0};  // 0: 30 s
  bool InsecureSkipVerify = false;
  std::string Version;
  std::string BuildID;
  std::string BIOSUUID;
  std::string AgentUUID;
};

struct SessionVerifyResponse {
  bool Authorized = false;
  std::string SessionID;
  std::string UserID;
  std::string Username;
  std::string Protocol;
  int64_t RemotePort = 0;
  int64_t ExpiresAt = 0;
  std::string Reason;
};

// "CorvaneAgent_<version>/<build>[/<BIOS UUID>][/<agent UUID>]/<platform>".
std::string UserAgent(std::string_view version, std::string_view buildID, std::string_view biosUUID,
                      std::string_view agentUUID);

// The checks made before any request; the texts are those the caller wraps.
Error CheckSessionID(std::string_view sessionID);
Error CheckAgentUUID(std::string_view agentUUID);

class Client {
 public:
  static Result<std::shared_ptr<Client>> New(Settings settings);

  // limit bounds the whole call (0: the client's own limit). The call is traced as a
  // child of trace when there is one (the set-up of the session), else as a trace of its own.
  Awaitable<Result<SessionVerifyResponse>> VerifySession(std::string sessionID, std::string agentUUID,
                                                         std::chrono::milliseconds limit = {},
                                                         sentry::SpanPtr trace = {});

  const std::string& BaseURL() const { return baseURL_; }
  const std::string& UserAgentText() const { return userAgent_; }

 private:
  Client() = default;

  std::string baseURL_;
  std::string apiKey_;
  std::string userAgent_;
  std::shared_ptr<httpclient::Client> httpClient_;
};

}  // namespace corvane::appliance
