#pragma once
// Payloads of the registration and heartbeat exchanges with the agent.

#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/time.h"

namespace corvane::ipc {

// "data" of "ipc_register".
struct RegisterRequest {
  std::string Name;
  std::string Version;
  int64_t PID = 0;
  std::vector<std::string> MessageTypes;

  boost::json::value ToJSON() const;
};

// The agent's reply envelope: "data" of its answer to the registration.
struct Response {
  std::string ID;
  bool Success = false;
  std::string Error;
  std::string Data;  // raw JSON text; empty when absent
};
Result<Response> DecodeResponse(std::string_view raw);

// "data" of a successful registration Response.
struct RegisterResponse {
  bool Success = false;
  std::string Error;
  std::string AgentVersion;
};
Result<RegisterResponse> DecodeRegisterResponse(std::string_view raw);

// "data" of "ipc_heartbeat".
struct HeartbeatRequest {
  std::string Name;
  Time Timestamp;

  boost::json::value ToJSON() const;
};

}  // namespace corvane::ipc
