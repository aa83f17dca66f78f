#include "tunnels/resilient_acceptor.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/task_group.h"
#include "core/time_limit.h"
#include "testing/async.h"
#include "tunnels/transports_double.h"
#include "tunnels/tunnels_testing.h"

namespace corvane::tunnels {
namespace {

using tunnels::testing::kBound;
using tunnels::testing::kTestLimit;

using testing::FakePersistentRoute;
using testing::FakeTransports;
using testing::QueuedAcceptor;

struct Fixture {
  std::shared_ptr<FakeTransports> transports = std::make_shared<FakeTransports>();
  std::shared_ptr<QueuedAcceptor> persistentAcceptor = std::make_shared<QueuedAcceptor>();
  std::shared_ptr<SessionTunnel> session = testing::NewSession("s-1", Time::FromUnix(0));
  std::shared_ptr<StreamAcceptor> acceptor;
  std::optional<Result<Stream>> accepted;

  Fixture() {
    transports->persistent = std::make_shared<FakePersistentRoute>(true, "https://jp.example.com");
    session->SetTransport(nullptr, true);
    acceptor = NewResilientAcceptor(persistentAcceptor, session, transports);
    session->Acceptor = acceptor;
  }

  // The session task's accept, as the session's accept loop runs it.
  Awaitable<void> accept() {
    auto accepting = acceptor->Accept();
    accepted.emplace(co_await std::move(accepting));
  }
};

TEST(ResilientAcceptor, StopDuringTheFallbackClosesTheTunnelDialledForIt) {
  asio::io_context io;
  corvane::testing::RunAsync(
      io,
      [&]() -> Awaitable<void> {
        Fixture f;
        auto& connector = *f.transports->connector;
        connector.dialGate = CancelScope::New();
        TaskGroup sessionTask;
        sessionTask.Spawn(co_await asio::this_coro::executor, f.accept());

        // The persistent tunnel drops the session: the fallback starts dialling.
        f.persistentAcceptor->Close();
        co_await connector.dialStarted->Wait();
        // The session stops while its own tunnel is being dialled (the stop cancels the
        // session and closes its acceptor), and only then the dial completes.
        f.session->cancel->Cancel();
        f.acceptor->Close();
        connector.dialGate->Cancel();

        const bool ended = co_await sessionTask.WaitFor(kBound);
        EXPECT_TRUE(ended) << "the session's accept still waits on the tunnel dialled after its stop";
        CO_REQUIRE(connector.jumpProxyEnds.size() == 1u);
        auto closing = testing::UntilClosed(connector.jumpProxyEnds[0]);
        auto closed = co_await WithinLimit(kBound, std::move(closing));
        EXPECT_TRUE(closed.ok()) << "the tunnel dialled during the stop stays open: " << closed.error();
        EXPECT_TRUE(f.acceptor->IsClosed());
        // The session's record never moved to the closed tunnel: its clean-up still
        // unregisters it from the persistent tunnel.
        EXPECT_TRUE(f.session->UsedPersistentTunnel());
        EXPECT_EQ(f.session->Tunnel(), nullptr);
        if (ended) {
          CO_REQUIRE(f.accepted.has_value());
          EXPECT_FALSE(f.accepted->ok());
        }
        // Whatever happened above, nothing is left running.
        connector.jumpProxyEnds[0].Close();
        co_await sessionTask.Wait();
      },
      kTestLimit);
}

TEST(ResilientAcceptor, CloseAfterTheFallbackReachesTheNewTunnel) {
  asio::io_context io;
  corvane::testing::RunAsync(
      io,
      [&]() -> Awaitable<void> {
        Fixture f;
        auto& connector = *f.transports->connector;
        TaskGroup sessionTask;
        sessionTask.Spawn(co_await asio::this_coro::executor, f.accept());

        f.persistentAcceptor->Close();
        // The fallback completes (it lets the persistent tunnel go last) and the session
        // goes on, on its own tunnel.
        co_await f.transports->persistent->unregisteredOnce->Wait();
        CO_REQUIRE(connector.jumpProxyEnds.size() == 1u);
        EXPECT_NE(f.session->Tunnel(), nullptr);
        EXPECT_FALSE(f.session->UsedPersistentTunnel());
        EXPECT_EQ(sessionTask.Count(), 1u);

        // The session's stop closes the acceptor installed by the fallback.
        f.session->cancel->Cancel();
        f.acceptor->Close();
        EXPECT_TRUE(co_await sessionTask.WaitFor(kBound));
        auto closing = testing::UntilClosed(connector.jumpProxyEnds[0]);
        auto closed = co_await WithinLimit(kBound, std::move(closing));
        EXPECT_TRUE(closed.ok()) << closed.error();
        connector.jumpProxyEnds[0].Close();
        co_await sessionTask.Wait();
      },
      kTestLimit);
}

}  // namespace
}  // namespace corvane::tunnels
