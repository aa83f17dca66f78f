#pragma once
// The HTTP side of the web-proxy front (an HTTP CONNECT proxy) and the agent's side of
// it: the request line the agent reads ("host port\n") and the answer it writes ("OK",
// or "ERROR" and a reason). No I/O.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace corvane::devstack {

struct RequestLine {
  std::string method;
  std::string target;
  std::string version;
};

// The first line of a request head: "METHOD TARGET HTTP/1.x".
Result<RequestLine> ParseRequestLine(std::string_view head);

struct ConnectTarget {
  std::string host;  // without IPv6 brackets
  uint16_t port = 0;
};

// A CONNECT target: "host:port" or "[v6]:port", port 1 to 65535, a host without white
// space or control bytes.
Result<ConnectTarget> ParseConnectTarget(std::string_view target);

// What the agent reads first on a web-proxy stream: "host port\n".
std::string AgentRequestLine(const ConnectTarget& target);

struct AgentAnswer {
  bool ok = false;
  std::string reason;  // after "ERROR"
};

// The agent's answer line (without its line feed): "OK", or "ERROR" and a reason.
Result<AgentAnswer> ParseAgentAnswer(std::string_view line);

inline constexpr std::string_view kConnectEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";

// A complete answer that ends the connection: the status line ("502 Bad Gateway"),
// "Content-Type: text/plain", "Content-Length", "Connection: close", and body.
std::string ClosingAnswer(std::string_view status, std::string_view body);

}  // namespace corvane::devstack
