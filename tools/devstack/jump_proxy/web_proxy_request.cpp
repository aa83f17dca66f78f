/*
 * Parses and formats the text of the web-proxy front without any I/O. A client's HTTP request line
 * is split into method, target and version, and a CONNECT target into host and port. That target
 * becomes the agent's "host port\n" request, and the agent's reply line is parsed into success or
 * a failure reason. ClosingAnswer builds a complete HTTP reply that ends the connection. Each
 * parser returns an error quoting its input rather than a partial result.
 */
#include "jump_proxy/web_proxy_request.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "core/format.h"

namespace corvane::devstack {

namespace {

// Rejects an empty host, and any host holding a space, a control byte below 0x20 or DEL, so the
// host cannot split the space-separated, line-ended agent request.
bool plainHost(std::string_view host) {
  return !host.empty() && std::none_of(host.begin(), host.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= ' ' || byte == 0x7f;
  });
}

}  // namespace

Result<RequestLine> ParseRequestLine(std::string_view head) {
  const std::string_view line = head.substr(0, head.find("\r\n"));
  const std::size_t first = line.find(' ');
  const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  // Exactly two spaces must appear, so a line with a third one, as in "GET / HTTP/1.1 x", is
  // rejected here.
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
    return Errorf("malformed request line {}", Quote(line));
  }
  RequestLine request{std::string(line.substr(0, first)), std::string(line.substr(first + 1, second - first - 1)),
                      std::string(line.substr(second + 1))};
  if (request.method.empty() || request.target.empty() || !request.version.starts_with("HTTP/1.")) {
    return Errorf("malformed request line {}", Quote(line));
  }
  return request;
}

Result<ConnectTarget> ParseConnectTarget(std::string_view target) {
  std::string host;
  std::string port;
  if (!SplitHostPort(target, host, port) || !plainHost(host)) return Errorf("invalid CONNECT target {}", Quote(target));
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars must consume the whole port, so "80x" and "" fail; 0 and anything above 65535 are
  // refused before the narrowing cast.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return Errorf("invalid port in CONNECT target {}", Quote(target));
  }
  return ConnectTarget{std::move(host), static_cast<uint16_t>(value)};
}

std::string AgentRequestLine(const ConnectTarget& target) { return fmt::format("{} {}\n", target.host, target.port); }

Result<AgentAnswer> ParseAgentAnswer(std::string_view line) {
  constexpr std::string_view kError = "ERROR";
  if (line == "OK") return AgentAnswer{true, ""};
  if (line == kError) return AgentAnswer{false, ""};
  // This is reached only when the line is longer than "ERROR", so the index is in range; "ERROR
  // timeout" yields the reason "timeout".
  if (line.starts_with(kError) && line[kError.size()] == ' ') {
    return AgentAnswer{false, std::string(line.substr(kError.size() + 1))};
  }
  return Errorf("unexpected answer from the agent: {}", Quote(line));
}

std::string ClosingAnswer(std::string_view status, std::string_view body) {
  return fmt::format("HTTP/1.1 {}\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                     status, body.size(), body);
}

}  // namespace corvane::devstack
