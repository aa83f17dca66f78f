// The persistent tunnel's streams: the dispatcher that hands every stream the jump proxy
// opens to the router of the session its header names, and streams the agent opens.

#include <boost/asio/write.hpp>

#include "logger/logger.h"
#include "mtls/persistent_tunnel.h"
#include "mtls/session_routing.h"
#include "yamux/session.h"

namespace corvane::mtls {

namespace {

using namespace std::chrono_literals;
using logger::LogWarnf;

constexpr auto kNoSessionPoll = 250ms;
constexpr auto kHeaderLimit = 5s;

}  // namespace

Awaitable<void> PersistentAgentTunnel::dispatchStreams(std::shared_ptr<PersistentAgentTunnel> self) {
  while (self->running_) {
    SessionPtr session = self->liveSession();
    if (!session) {
      if (!co_await self->sleepUnlessStopped(kNoSessionPoll)) co_return;
      continue;
    }
    auto accepted = co_await session->Accept();
    if (!accepted.ok()) {
      if (!co_await self->sleepUnlessStopped(kAcceptRetry)) co_return;
      continue;
    }
    // The header is read in the stream's own task: a stream slow to name its session
    // holds up nobody else's.
    self->streamTasks_.Spawn(self->strand_, routeStream(self, std::move(*accepted)));
  }
}

Awaitable<void> PersistentAgentTunnel::routeStream(std::shared_ptr<PersistentAgentTunnel> self, Stream stream) {
  stream.SetReadDeadline(stream.After(kHeaderLimit));
  auto name = co_await ReadSessionRoutingHeader(stream);
  stream.SetReadDeadline({});
  if (!name.ok()) {
    LogWarnf("[PersistentAgentTunnel] Bad session routing header: {}", name.error());
    stream.Close();
    co_return;
  }
  std::shared_ptr<SessionStreamRouter> router;
  {
    std::shared_lock lock(self->sessionRoutersMu_);
    if (auto it = self->sessionRouters_.find(*name); it != self->sessionRouters_.end()) router = it->second;
  }
  if (!router) {
    LogWarnf("[PersistentAgentTunnel] No handler for session {}, closing stream", *name);
    stream.Close();
    co_return;
  }
  if (!co_await router->Deliver(stream)) {
    LogWarnf("[PersistentAgentTunnel] Dropping stream for session {} (overflow or closed)", *name);
    stream.Close();
  }
}

Awaitable<Result<Stream>> PersistentAgentTunnel::OpenStream(std::string name) {
  auto self = shared_from_this();
  // The multiplexed session lives on the tunnel's strand; optional carries the result
  // back, as co_spawn needs a default-constructible one.
  auto onStrand = [](std::shared_ptr<PersistentAgentTunnel> self,
                     std::string name) -> Awaitable<std::optional<Result<Stream>>> {
    co_return co_await self->openStream(std::move(name));
  }(self, std::move(name));
  auto opened = co_await asio::co_spawn(strand_, std::move(onStrand), asio::use_awaitable);
  co_return std::move(*opened);
}

Awaitable<Result<Stream>> PersistentAgentTunnel::openStream(std::string name) {
  SessionPtr session = liveSession();
  if (!session) co_return Error::New("persistent tunnel not connected");
  auto opened = co_await session->Open();
  if (!opened.ok()) co_return Wrapf(opened.error(), "failed to open yamux stream");
  auto header = EncodeSessionRoutingHeader(name);
  if (!header.ok()) {
    opened->Close();
    co_return Wrapf(header.error(), "session routing header");
  }
  auto [ec, written] = co_await asio::async_write(*opened, asio::buffer(*header), kUseAwaitableTuple);
  if (ec) {
    opened->Close();
    co_return Wrapf(Error::FromCode(ec), "failed to write session routing header");
  }
  co_return std::move(*opened);
}

}  // namespace corvane::mtls
