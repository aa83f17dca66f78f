/*
 * Implements the fake agent's side of the pipe protocol for tests. A frame is a four-byte
 * big-endian length followed by that many payload bytes, and this code reads and writes frames
 * without using the client's framing code. Envelope and RegistrationReply build the fixed JSON
 * text the agent sends. Register combines these: it reads one frame, parses it as the client's
 * registration, then answers with a success reply. RecordingLogger keeps each line with its level
 * under one mutex, so a test can call Contains or Lines while the client is still logging.
 */
#include "fake_agent.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace corvane::ipc::testing {

// If the header read fails, the error comes back with an empty payload. Otherwise the code reads
// exactly the number of bytes the header declares.
Awaitable<std::pair<ErrorCode, std::string>> FakeAgent::ReadFrame(AgentPipe& socket) {
  unsigned char header[4];
  auto gotHeader = co_await asio::async_read(socket, asio::buffer(header), kUseAwaitableTuple);
  if (std::get<0>(gotHeader))
    co_return std::pair{corvane::testing::PipeServer::Portable(std::get<0>(gotHeader)), std::string()};
  // Big-endian decode: header bytes 00 00 01 02 give 0x0102 = 258.
  const std::size_t size = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                           (std::size_t{header[2]} << 8) | std::size_t{header[3]};
  std::string payload(size, '\0');
  auto gotPayload = co_await asio::async_read(socket, asio::buffer(payload), kUseAwaitableTuple);
  // The payload read's error is returned with the string. The string keeps its full declared size,
  // so after a short read the bytes past what arrived stay zero.
  co_return std::pair{corvane::testing::PipeServer::Portable(std::get<0>(gotPayload)), std::move(payload)};
}

Awaitable<void> FakeAgent::WriteFrame(AgentPipe& socket, std::string_view payload) {
  // Encodes the size as four big-endian bytes; a 5-byte payload gives 00 00 00 05.
  const auto n = static_cast<uint32_t>(payload.size());
  std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
  frame.append(payload);
  auto wrote = co_await asio::async_write(socket, asio::buffer(frame), kUseAwaitableTuple);
  // A failed write is only a non-fatal test failure, and the coroutine still returns normally.
  EXPECT_FALSE(std::get<0>(wrote)) << std::get<0>(wrote).message();
}

std::string FakeAgent::Envelope(std::string_view type, std::string_view data) {
  // The id, source, target and timestamp are fixed. The type is quoted as a JSON string, but data
  // is spliced in verbatim, so it must already be JSON text. The doubled braces are fmt escapes
  // for literal braces.
  return fmt::format(R"({{"id":"6f1c1a52-3b7e-4c1e-9a8d-0e2f3c4b5a69","type":"{}","source":"corvane-agent",)"
                     R"("target":"corvane-tunnels","timestamp":"2024-05-06T07:08:09.123Z","data":{}}})",
                     type, data);
}

std::string FakeAgent::RegistrationReply(bool success, std::string_view error, std::string_view agentVersion) {
  // error and agentVersion are inserted without JSON escaping, so they must not contain quotes or
  // backslashes.
  const std::string registered =
      fmt::format(R"({{"success":{},"agent_version":"{}"}})", success ? "true" : "false", agentVersion);
  return Envelope("ipc_register_response", fmt::format(R"({{"id":"r1","success":{},"error":"{}","data":{}}})",
                                                       success ? "true" : "false", error, registered));
}

Awaitable<boost::json::object> FakeAgent::Register(AgentPipe& socket, std::string_view agentVersion) {
  auto frame = co_await ReadFrame(socket);
  EXPECT_FALSE(frame.first) << frame.first.message();
  // The reply is written only after this parse, so a frame that is not a JSON object ends the
  // coroutine before any answer is sent.
  boost::json::object registration = boost::json::parse(frame.second).as_object();
  co_await WriteFrame(socket, RegistrationReply(true, "", agentVersion));
  co_return registration;
}

void RecordingLogger::Log(LogLevel level, std::string_view message) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(level, std::string(message));
}

bool RecordingLogger::Contains(LogLevel level, std::string_view text) const {
  std::lock_guard lock(mu_);
  for (const auto& [l, line] : lines_) {
    // The level must match exactly and the text may appear anywhere in the line; an empty text
    // matches any line of that level.
    if (l == level && line.find(text) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> RecordingLogger::Lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& entry : lines_) out.push_back(entry.second);
  return out;
}

}  // namespace corvane::ipc::testing
