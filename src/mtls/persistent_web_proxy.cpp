// The persistent tunnel's web-proxy endpoint: the jump proxy names a host and port on
// one line, the agent connects there and relays the stream to it.

#include <fmt/format.h>

#include <boost/asio/write.hpp>

#include "core/format.h"
#include "core/socket_stream.h"
#include "core/task_group.h"
#include "core/time_limit.h"
#include "logger/logger.h"
#include "mtls/host_port_relay.h"
#include "mtls/persistent_tunnel.h"

namespace corvane::mtls {

namespace {

using namespace std::chrono_literals;
using logger::LogWarnf;

// The request line must arrive within 10s of accepting; kIdleLimit is handed to
// RelayBothWaysWithIdleLimit, and kMaxHostLength is the longest host validHost lets through.
constexpr auto kRequestLineLimit = 10s;
constexpr auto kConnectLimit = 30s;
constexpr auto kIdleLimit = 600s;
constexpr std::size_t kMaxHostLength = 255;

// Writes line and a line feed; false when the write failed.
Awaitable<bool> answer(Stream& stream, std::string line) {
  line.push_back('\n');
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(line), kUseAwaitableTuple);
  co_return !ec;
}

bool validHost(std::string_view host) {
  // The explicit length of 3 keeps the NUL in the set; built from a C string, the view would end
  // at the NUL and only CR and LF would be checked. An empty host passes this test.
  return host.size() <= kMaxHostLength && host.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

}  // namespace

Awaitable<void> PersistentAgentTunnel::webProxyLoop(std::shared_ptr<PersistentAgentTunnel> self,
                                                    std::shared_ptr<StreamAcceptor> acceptor) {
  // An accept failure ends the loop only when the acceptor is closed, the tunnel has stopped or
  // the stop scope is cancelled. Otherwise it waits kAcceptRetry and tries again.
  while (self->running_) {
    auto accepted = co_await acceptor->Accept();
    if (!accepted.ok()) {
      if (acceptor->IsClosed() || !self->running_ || self->stopScope_->IsCancelled()) co_return;
      if (!co_await self->sleepUnlessStopped(kAcceptRetry)) co_return;
      continue;
    }
    const auto executor = accepted->get_executor();
    // Each stream runs as its own task on the stream's executor, so the loop can go back to Accept
    // at once.
    self->streamTasks_.Spawn(executor, serveWebProxyStream(self, std::move(*accepted)));
  }
}

Awaitable<void> PersistentAgentTunnel::serveWebProxyStream(std::shared_ptr<PersistentAgentTunnel> self, Stream stream) {
  // This is registered before the first read, so a stop closes the stream and ends whichever read,
  // dial reply or relay is pending.
  auto closeOnStop = self->stopScope_->OnCancel([&stream] { stream.Close(); });
  stream.SetReadDeadline(stream.After(kRequestLineLimit));
  auto request = co_await ReadHostPortLine(stream);
  // The deadline covers only the request line; it is cleared so a slow but active relay is not cut
  // off.
  stream.SetReadDeadline({});
  if (!request.ok()) {
    LogWarnf("[PersistentAgentTunnel] Web proxy: {}", request.error());
    co_await answer(stream, "ERROR invalid target format");
    stream.Close();
    co_return;
  }
  if (request->port < 1 || request->port > 65535) {
    co_await answer(stream, "ERROR invalid port");
    stream.Close();
    co_return;
  }
  if (!validHost(request->host)) {
    co_await answer(stream, "ERROR invalid target host");
    stream.Close();
    co_return;
  }

  const std::string address = JoinHostPort(request->host, std::to_string(request->port));
  // A stop ends the dial too, so the stop never waits out its limit.
  auto dial = WithinLimit(kConnectLimit, DialTCP(address));
  auto dialUnlessStopped = UnlessCancelled(self->stopScope_, std::move(dial), Error::New("persistent tunnel stopped"));
  auto socket = co_await std::move(dialUnlessStopped);
  if (!socket.ok()) {
    LogWarnf("[PersistentAgentTunnel] Web proxy: failed to connect to {}: {}", address, socket.error());
    // The proxy receives the dial error's own text after "ERROR ".
    co_await answer(stream, fmt::format("ERROR {}", socket.error()));
    stream.Close();
    co_return;
  }
  Stream target = MakeTcpStream(std::move(*socket));
  auto closeTargetOnStop = self->stopScope_->OnCancel([&target] { target.Close(); });
  // "OK" is sent only once the target is connected. If it cannot be written, both ends are closed
  // and no relay starts.
  if (!co_await answer(stream, "OK")) {
    target.Close();
    stream.Close();
    co_return;
  }

  // Both ends are closed whichever way the relay ends.
  co_await RelayBothWaysWithIdleLimit(stream, target, kIdleLimit);
  target.Close();
  stream.Close();
}

}  // namespace corvane::mtls
