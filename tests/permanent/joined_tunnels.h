#pragma once
// Two agents' persistent tunnels joined directly by one in-process multiplexer pair, in
// place of two connections to a jump proxy that routes between them: each end opens
// streams with the session routing header and routes the streams the other end opens
// to the acceptors registered under their names.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/write.hpp>

#include "core/pipe_stream.h"
#include "core/task_group.h"
#include "mtls/session_routing.h"
#include "mtls/session_stream_router.h"
#include "permanent/persistent_streams.h"
#include "yamux/config.h"
#include "yamux/session.h"

namespace corvane::permanent::testing {

class MuxEnd final : public PersistentStreams, public std::enable_shared_from_this<MuxEnd> {
 public:
  MuxEnd(yamux::Session session, asio::any_io_executor executor)
      : session_(std::move(session)), executor_(std::move(executor)) {}
  ~MuxEnd() override { session_.Close(); }

  void StartRouting() { tasks_.Spawn(executor_, dispatch(shared_from_this())); }
  // Drops the connection, as a lost network would.
  void Drop() { session_.Close(); }
  Awaitable<void> Wait() { co_await tasks_.Wait(); }

  bool HasLiveSession() const override { return !session_.IsClosed(); }

  Awaitable<Result<Stream>> OpenStream(std::string name) override {
    auto opened = co_await session_.Open();
    if (!opened.ok()) co_return opened.error();
    auto header = mtls::encodeSessionRoutingHeader(name);
    if (!header.ok()) co_return header.error();
    auto [ec, n] = co_await asio::async_write(*opened, asio::buffer(*header), kUseAwaitableTuple);
    if (ec) co_return Error::FromCode(ec, "failed to write routing header");
    co_return std::move(*opened);
  }

  std::shared_ptr<StreamAcceptor> RegisterSession(const std::string& name) override {
    std::lock_guard lock(mu_);
    auto& router = routers_[name];
    if (!router) router = std::make_shared<mtls::SessionStreamRouter>(DefaultTimeSource());
    return router;
  }
  void UnregisterSession(const std::string& name) override {
    std::shared_ptr<mtls::SessionStreamRouter> router;
    {
      std::lock_guard lock(mu_);
      auto it = routers_.find(name);
      if (it == routers_.end()) return;
      router = it->second;
      routers_.erase(it);
    }
    router->Close();
  }
  std::size_t RegisteredSessions() const {
    std::lock_guard lock(mu_);
    return routers_.size();
  }

 private:
  static Awaitable<void> dispatch(std::shared_ptr<MuxEnd> self) {
    for (;;) {
      auto accepted = co_await self->session_.Accept();
      if (!accepted.ok()) co_return;
      self->tasks_.Spawn(self->executor_, route(self, std::move(*accepted)));
    }
  }
  static Awaitable<void> route(std::shared_ptr<MuxEnd> self, Stream stream) {
    auto name = co_await mtls::readSessionRoutingHeader(stream);
    std::shared_ptr<mtls::SessionStreamRouter> router;
    if (name.ok()) {
      std::lock_guard lock(self->mu_);
      if (auto it = self->routers_.find(*name); it != self->routers_.end()) router = it->second;
    }
    bool delivered = false;
    if (router) delivered = co_await router->deliver(stream);
    if (!delivered) stream.Close();
  }

  yamux::Session session_;
  asio::any_io_executor executor_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<mtls::SessionStreamRouter>> routers_;
  TaskGroup tasks_;
};

struct JoinedTunnels {
  std::shared_ptr<MuxEnd> source;
  std::shared_ptr<MuxEnd> destination;

  static JoinedTunnels New(const asio::any_io_executor& executor) {
    auto [a, b] = MakePipe(executor, PipeOptions{.capacity = 1024 * 1024});
    JoinedTunnels out;
    out.source = std::make_shared<MuxEnd>(
        std::move(yamux::Session::Client(std::move(a), yamux::PersistentTunnelConfig()).value()), executor);
    out.destination = std::make_shared<MuxEnd>(
        std::move(yamux::Session::Server(std::move(b), yamux::PersistentTunnelConfig()).value()), executor);
    out.source->StartRouting();
    out.destination->StartRouting();
    return out;
  }
  void Drop() {
    source->Drop();
    destination->Drop();
  }
  // Completes when both ends have stopped routing (after Drop).
  Awaitable<void> Ended() {
    co_await source->Wait();
    co_await destination->Wait();
  }
};

}  // namespace corvane::permanent::testing
