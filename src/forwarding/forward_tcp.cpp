#include "forwarding/forward_tcp.h"

#include <boost/asio/ip/tcp.hpp>

#include <tuple>

#include "core/close_on_stop.h"
#include "core/copy.h"
#include "core/format.h"
#include "core/socket_stream.h"
#include "core/time.h"
#include "logger/logger.h"

namespace corvane::forwarding {

namespace {

using asio::experimental::awaitable_operators::operator&&;
using logger::LogDebugf;
using logger::LogWarnf;

// Bytes moved per read and write of each direction. A bulk transfer costs a few system
// calls and event-loop turns per buffer on each side, so the buffer is as large as the
// TLS layer's batch of four records: a 64 KiB read from the target becomes one 64 KiB
// write to the tunnel's connection, half the calls of a 32 KiB buffer.
constexpr std::size_t kCopyBuffer = 64 * 1024;

bool mentionsClosedConnection(std::string_view text) {
  for (std::string_view needle : {"connection reset", "broken pipe", "use of closed network connection"}) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

// The error of one copy direction: the read side's, else the write side's.
Error copyError(const CopyResult& result) {
  if (result.readError) return Error::FromCode(result.readError);
  if (result.writeError) return Error::FromCode(result.writeError);
  return {};
}

Awaitable<Error> tunnelToLocal(Stream& stream, Stream& local) {
  const CopyResult result = co_await Copy(local, stream, kCopyBuffer);
  const Error err = copyError(result);
  if (err) {
    LogDebugf("TCP tunnel->local copy ended: {} (wrote {} bytes)", err, result.bytes);
  } else {
    LogDebugf("TCP tunnel->local copy completed ({} bytes)", result.bytes);
  }
  if (ErrorCode ec = local.ShutdownSend()) {
    LogDebugf("Failed to half-close local write: {}", ec.message());
  } else {
    LogDebugf("Half-closed local connection (write side)");
  }
  co_return err;
}

Awaitable<Error> localToTunnel(Stream& local, Stream& stream) {
  const CopyResult result = co_await Copy(stream, local, kCopyBuffer);
  const Error err = copyError(result);
  if (err) {
    LogDebugf("TCP local->tunnel copy ended: {} (wrote {} bytes)", err, result.bytes);
  } else {
    LogDebugf("TCP local->tunnel copy completed ({} bytes)", result.bytes);
  }
  // A multiplexed stream cannot close its sending side alone: it stays open until the
  // stream is closed.
  const ErrorCode ec = stream.ShutdownSend();
  if (!ec) {
    LogDebugf("Half-closed tunnel connection (write side)");
  } else if (ec != asio::error::operation_not_supported) {
    LogDebugf("Failed to half-close tunnel write: {}", ec.message());
  }
  co_return err;
}

// Both copy directions, each error in its place; a stop closes both streams.
Awaitable<std::tuple<Error, Error>> copyUntilStopped(Stream& stream, Stream& local, CancelScopePtr stop) {
  const CloseOnStop closer(stop, stream, local);
  auto bothDirections = tunnelToLocal(stream, local) && localToTunnel(local, stream);
  co_return co_await std::move(bothDirections);
}

// "15:04:05.000": the local time of day.
std::string timeOfDay(const Clock& clock) {
  const Time now = clock.Now();
  const int64_t local = now.UnixSeconds() + now.OffsetSeconds();
  const int64_t second = ((local % 86400) + 86400) % 86400;
  return fmt::format("{:02}:{:02}:{:02}.{:03}", second / 3600, second / 60 % 60, second % 60, now.Nanos() / 1000000);
}

}  // namespace

const Error& ErrTunnelClosedByServer() {
  static const Error err = Error::New("tunnel closed by server");
  return err;
}

const Error& ErrSessionEndedNormally() {
  static const Error err = Error::New("session ended normally");
  return err;
}

bool IsTunnelClosed(const Error& err) {
  if (!err) return false;
  // A read or write on a connection closed here ends with operation_aborted or
  // bad_descriptor: the "use of closed network connection" of other runtimes.
  for (ErrorCode code :
       {ErrorCode(asio::error::eof), ErrorCode(asio::error::bad_descriptor), ErrorCode(asio::error::connection_reset),
        ErrorCode(asio::error::broken_pipe), ErrorCode(asio::error::operation_aborted)}) {
    if (Is(err, code)) return true;
  }
  const std::string& text = err.Text();
  return mentionsClosedConnection(text) || text.find("EOF") != std::string::npos;
}

Awaitable<Error> ForwardTCP(Stream& stream, std::string host, uint16_t port, CancelScopePtr stop, TimeSourcePtr time) {
  const auto start = time->MonotonicNow();
  LogDebugf("Starting TCP forwarding to {}:{} at {}", host, port, timeOfDay(*time));
  auto socket = co_await DialTCP(JoinHostPort(host, std::to_string(port)));
  if (!socket.ok()) {
    LogWarnf("Failed to connect to local service {}:{} after {}: {}", host, port, Dur(time->MonotonicNow() - start),
             socket.error());
    co_return Wrapf(socket.error(), "failed to connect to local TCP service");
  }
  LogDebugf("TCP forwarding: Connected to {}:{} in {}", host, port, Dur(time->MonotonicNow() - start));
  ErrorCode nodelay;
  socket->set_option(asio::ip::tcp::no_delay(true), nodelay);
  if (nodelay) {
    LogWarnf("Failed to set TCP_NODELAY on local connection: {}", nodelay.message());
  } else {
    LogDebugf("TCP_NODELAY enabled on local connection to {}:{}", host, port);
  }
  Stream local = MakeTcpStream(std::move(*socket));
  LogDebugf("TCP forwarding: Starting bidirectional copy (setup took {})", Dur(time->MonotonicNow() - start));

  auto copying = copyUntilStopped(stream, local, stop);
  auto [toLocal, toTunnel] = co_await std::move(copying);
  local.Close();
  if (stop && stop->IsCancelled()) {
    LogDebugf("TCP forwarding to {}:{} stopped with its session", host, port);
    co_return ErrContextCanceled();
  }
  for (const Error& err : {toLocal, toTunnel}) {
    if (IsTunnelClosed(err)) {
      LogDebugf("TCP forwarding: tunnel closed during session: {}", err);
      co_return Error::WithCause(fmt::format("{}: {}", ErrTunnelClosedByServer().Text(), err.Text()),
                                 ErrTunnelClosedByServer());
    }
  }
  LogDebugf("TCP forwarding session ended normally");
  co_return ErrSessionEndedNormally();
}

}  // namespace corvane::forwarding
