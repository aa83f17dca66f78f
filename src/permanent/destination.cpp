#include "permanent/destination.h"

#include <fmt/format.h>

#include <boost/asio/write.hpp>

#include "core/format.h"
#include "core/socket_stream.h"
#include "core/time_limit.h"
#include "logger/logger.h"
#include "permanent/relay.h"
#include "permanent/target_request.h"

namespace corvane::permanent {

namespace {

using namespace std::chrono_literals;
using logger::LogDebugf;
using logger::LogInfof;
using logger::LogWarnf;

constexpr auto kRequestReadLimit = 10s;
constexpr auto kDialLimit = 30s;
constexpr auto kIdleLimit = 600s;
constexpr auto kStreamAcceptRetry = 100ms;

// line: a literal, or text that outlives the write.
Awaitable<ErrorCode> writeLine(Stream& stream, std::string_view line) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(line.data(), line.size()), kUseAwaitableTuple);
  co_return ec;
}

// Answers a refusal and closes the stream.
Awaitable<void> refuse(PermanentTunnel& tunnel, Stream& stream, std::string_view line) {
  ++tunnel.Counters()->refusals;
  co_await writeLine(stream, line);
  stream.Close();
}

}  // namespace

Awaitable<void> HandleDestinationStreams(std::shared_ptr<PermanentTunnel> tunnel,
                                         std::shared_ptr<StreamAcceptor> acceptor, TimeSourcePtr time) {
  const std::string& uuid = tunnel->Config().UUID;
  if (!acceptor) {
    LogWarnf("[PermanentTunnel] No stream acceptor for destination tunnel {}", uuid);
    co_return;
  }
  while (!tunnel->StopScope()->IsCancelled()) {
    auto accepted = co_await acceptor->Accept();
    if (!accepted.ok()) {
      if (!tunnel->IsRunning() || acceptor->IsClosed() || tunnel->StopScope()->IsCancelled()) co_return;
      LogWarnf("[PermanentTunnel] Failed to accept stream on tunnel {}: {}", uuid, accepted.error());
      auto pause = UnlessCancelled(
          tunnel->StopScope(),
          [](TimeSourcePtr time) -> Awaitable<Result<bool>> {
            co_await time->Sleep(kStreamAcceptRetry);
            co_return true;
          }(time),
          ErrContextCanceled());
      const auto paused = co_await std::move(pause);
      if (!paused.ok()) co_return;
      continue;
    }
    const auto executor = accepted->get_executor();
    tunnel->Tasks().Spawn(executor, HandleDestinationStream(tunnel, std::move(*accepted)));
  }
}

Awaitable<void> HandleDestinationStream(std::shared_ptr<PermanentTunnel> tunnel, Stream stream) {
  // A stopped tunnel carries no more traffic: its streams close with it.
  auto closeOnStop = tunnel->StopScope()->OnCancel([&stream] { stream.Close(); });
  const std::string& tunnelUUID = tunnel->Config().UUID;

  stream.SetReadDeadline(stream.After(kRequestReadLimit));
  const TargetRequest request = co_await ReadTargetRequest(stream, tunnel->Config().AllowedTargets);
  stream.SetReadDeadline({});
  const std::string& host = request.host;
  const int64_t port = request.port;
  switch (request.verdict) {
    case TargetRequest::Verdict::kUnreadable:
      LogWarnf("[PermanentTunnel] Failed to read target info: {}", request.readError);
      break;
    case TargetRequest::Verdict::kInvalidPort:
      LogWarnf("[PermanentTunnel] Security: Invalid port {} for target {}", port, host);
      break;
    case TargetRequest::Verdict::kNotAllowed:
      LogWarnf("[PermanentTunnel] Security: Target {}:{} not in allowed list for tunnel {}", host, port, tunnelUUID);
      break;
    case TargetRequest::Verdict::kAllowed:
      break;
  }
  if (request.verdict != TargetRequest::Verdict::kAllowed) {
    co_await refuse(*tunnel, stream, request.Answer());
    co_return;
  }

  LogInfof("[PermanentTunnel] Destination agent connecting to {}:{}", host, port);
  const std::string address = JoinHostPort(host, std::to_string(port));
  auto dial = WithinLimit(kDialLimit, DialTCP(address));
  auto dialUnlessStopped = UnlessCancelled(tunnel->StopScope(), std::move(dial), ErrContextCanceled());
  auto socket = co_await std::move(dialUnlessStopped);
  if (!socket.ok()) {
    LogWarnf("[PermanentTunnel] Failed to connect to target {}: {}", address, socket.error());
    const std::string answer = fmt::format("ERROR {}\n", socket.error());
    co_await refuse(*tunnel, stream, answer);
    co_return;
  }
  Stream target = MakeTcpStream(std::move(*socket), stream.TimeSource());
  auto closeTargetOnStop = tunnel->StopScope()->OnCancel([&target] { target.Close(); });
  if (const ErrorCode ec = co_await writeLine(stream, request.Answer())) {
    LogWarnf("[PermanentTunnel] Failed to send OK: {}", ec.message());
    target.Close();
    stream.Close();
    co_return;
  }

  LogInfof("[PermanentTunnel] Forwarding to {}:{}", host, port);
  closeOnStop.Reset();
  Stream counted = CountedTunnelStream(std::move(stream), tunnel->Counters(), ReadsFlow::kToTarget);
  auto closeCountedOnStop = tunnel->StopScope()->OnCancel([&counted] { counted.Close(); });
  auto relaying = RelayBothWays(counted, target, HalfClosingRelay(kIdleLimit));
  auto [in, out] = co_await std::move(relaying);
  LogDebugf("[PermanentTunnel] Connection to {}:{} closed (in: {}, out: {})", host, port, in.bytes, out.bytes);
  target.Close();
  counted.Close();
}

}  // namespace corvane::permanent
