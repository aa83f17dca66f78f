/*
 * Tests the session registry with in-process sessions. It covers reserving and releasing IDs,
 * storing and removing records, the sweep that stops expired or closed sessions, and a stop that
 * ends a forwarded connection. Sessions come from NewSession with a past or future expiry, and
 * each session's work runs in its wg task group. The tests wait on those groups within kBound, so
 * a hang fails an expectation instead of stalling the suite, and each test cancels and awaits
 * everything it started before it ends.
 */
#include "tunnels/session_registry.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <optional>

#include "core/pipe_stream.h"
#include "core/socket_stream.h"
#include "core/task_group.h"
#include "core/time_limit.h"
#include "fileserver/server.h"
#include "testing/async.h"
#include "tunnels/log_capture.h"
#include "tunnels/session_streams.h"
#include "tunnels/transports_double.h"
#include "tunnels/tunnels_testing.h"

namespace corvane::tunnels {
namespace {

using tunnels::testing::kBound;
using tunnels::testing::kFuture;
using tunnels::testing::kPast;
using tunnels::testing::kTestLimit;

using asio::ip::tcp;
using testing::LogCapture;
using testing::NewSession;

TEST(SessionRegistry, ReservationKeepsTheIDUntilStoredOrGivenBack) {
  asio::io_context io;
  corvane::testing::RunAsync(io, [&]() -> Awaitable<void> {
    LogCapture log;
    SessionRegistry registry(log.sink());
    // Reserve returns an empty Error on success, so EXPECT_FALSE means the ID was taken; a second
    // Reserve of the same ID is refused.
    EXPECT_FALSE(registry.Reserve("s-1"));
    EXPECT_EQ(registry.Reserve("s-1").Text(), "session s-1 already exists");
    // A reserved session cannot be stopped: it is not running yet.
    auto stopping = registry.Stop("s-1");
    EXPECT_EQ((co_await std::move(stopping)).Text(), "session s-1 not found");
    // A reservation counts in Size even though no session runs under it.
    EXPECT_EQ(registry.Size(), 1u);
    registry.Release("s-1");
    EXPECT_EQ(registry.Size(), 0u);

    // A stored record is no reservation: Release leaves it, a second start is refused.
    auto session = NewSession("s-2", kFuture);
    EXPECT_FALSE(registry.Reserve("s-2"));
    // Store puts the record in place of the reservation made just above.
    registry.Store(session);
    // Release takes back only reservations, so the stored record stays and blocks a new Reserve.
    registry.Release("s-2");
    EXPECT_EQ(registry.Reserve("s-2").Text(), "session s-2 already exists");
    // Removal takes only the same record.
    registry.Remove(NewSession("s-2", kFuture));
    // A separate record with the same ID is not removed: Remove matches the record itself, not
    // just its ID.
    EXPECT_EQ(registry.Size(), 1u);
    registry.Remove(session);
    EXPECT_EQ(registry.Size(), 0u);
  });
}

TEST(SessionRegistry, FinishedSessionsAreStoppedTogetherSoASlowOneHoldsUpNoOther) {
  asio::io_context io;
  corvane::testing::RunAsync(
      io,
      [&]() -> Awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        LogCapture log;
        SessionRegistry registry(log.sink());
        // Sessions are visited in ID order: the slow one comes first.
        auto slow = NewSession("a-slow", kPast);
        auto quick = NewSession("b-quick", kPast);
        auto closed = NewSession("c-closed", kFuture);
        closed->Acceptor->Close();
        auto live = NewSession("d-live", kFuture);
        // The slow session has a stream that ends only when the test lets it; the others'
        // streams end with their session.
        auto release = CancelScope::New();
        // Keeps a stream open until the given scope is cancelled. The slow session waits on
        // release, which only the test cancels; the others wait on their own cancel scope, which a
        // stop cancels.
        auto waitFor = [](CancelScopePtr scope) -> Awaitable<void> { co_await scope->Wait(); };
        slow->wg.Spawn(executor, waitFor(release));
        for (const auto& session : {quick, closed, live}) session->wg.Spawn(executor, waitFor(session->cancel));
        for (const auto& session : {slow, quick, closed, live}) registry.Store(session);

        // Stays empty until StopFinished returns, which shows whether the sweep is still waiting.
        std::optional<SessionRegistry::Sweep> sweep;
        auto sweepOnce = [&]() -> Awaitable<void> {
          // The sweep time lies after the kPast expiries and before kFuture, as the live session's
          // result below shows.
          sweep = co_await registry.StopFinished(Time::FromUnix(3'000'000'000));
        };
        TaskGroup healthCheck;
        healthCheck.Spawn(executor, sweepOnce());

        // Quick and closed finish while slow still holds its stream, so the stops run side by side
        // rather than one after another in ID order.
        EXPECT_TRUE(co_await quick->wg.WaitFor(kBound)) << "an expired session waited for another's stream";
        EXPECT_TRUE(co_await closed->wg.WaitFor(kBound)) << "a closed session waited for another's stream";
        EXPECT_TRUE(slow->cancel->IsCancelled());
        // A future expiry and an open acceptor keep live out of the sweep.
        EXPECT_FALSE(live->cancel->IsCancelled());
        // The sweep returns only after every stop it began has ended, and slow's stream is still
        // held here.
        EXPECT_FALSE(sweep.has_value()) << "the sweep ended before the slow session's stream";

        release->Cancel();
        EXPECT_TRUE(co_await healthCheck.WaitFor(kBound));
        CO_REQUIRE(sweep.has_value());
        // Four sessions were seen and three stopped: a-slow and b-quick had expired, c-closed had
        // a closed acceptor, and d-live was left alone.
        EXPECT_EQ(sweep->sessions, 4u);
        EXPECT_EQ(sweep->stopped, 3u);
        for (const char* id : {"a-slow", "b-quick", "c-closed"}) {
          EXPECT_TRUE(log.has(fmt::format("debug: Session {} expired or closed, cleaning up", id))) << id;
          EXPECT_TRUE(log.has(fmt::format("debug: Stopping session tunnel {}", id))) << id;
        }
        // Stopped sessions stay in the map until their own clean-up removes them.
        EXPECT_EQ(registry.Size(), 4u);

        // Nothing left running, whatever failed above.
        for (const auto& session : {slow, quick, closed, live}) session->cancel->Cancel();
        // Everything is cancelled before the waits, so no task outlives the io_context even after
        // a failed expectation.
        co_await healthCheck.Wait();
        for (const auto& session : {slow, quick, closed, live}) co_await session->wg.Wait();
      },
      kTestLimit);
}

TEST(SessionRegistry, StopEndsAnIdleForwardedConnectionAtOnce) {
  asio::io_context io;
  corvane::testing::RunAsync(
      io,
      [&]() -> Awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        LogCapture log;
        SessionRegistry registry(log.sink());
        auto session = NewSession("s-1", kFuture);
        registry.Store(session);
        // Port 0 lets the system pick a free port, which is then passed to the session's stream as
        // its target.
        tcp::acceptor target(executor, {asio::ip::make_address("127.0.0.1"), 0});
        // The pipe stands in for a tunnel stream: the operator writes on one end and the session
        // serves the other.
        auto [operatorSide, agentSide] = MakePipe(executor);
        const SessionServices services{.fileServer = fileserver::NewUnavailableServer(Error::New("no drives here")),
                                       .clock = DefaultClock(),
                                       .log = log.sink()};
        // The stream number 1 shows up in the log line checked below as "stream #1".
        session->wg.Spawn(executor, ServeSessionStream(services, session, std::move(agentSide), 1, "127.0.0.1",
                                                       target.local_endpoint().port()));

        // An SSH client's banner reaches the target; then both sides fall silent.
        const std::string banner = "SSH-2.0-OpenSSH_9.2\r\n";
        // Bytes go all the way through to the target before the stop, so the forwarding is known
        // to be up and then idle when the stop arrives.
        co_await asio::async_write(operatorSide, asio::buffer(banner), kUseAwaitableTuple);
        auto [acceptError, socket] = co_await target.async_accept(kUseAwaitableTuple);
        CO_REQUIRE(!acceptError);
        Stream targetSide = MakeTcpStream(std::move(socket));
        std::string received(banner.size(), '\0');
        auto [readError, n] = co_await asio::async_read(targetSide, asio::buffer(received), kUseAwaitableTuple);
        CO_REQUIRE(!readError);
        EXPECT_EQ(received, banner);

        TaskGroup stop;
        // Stop returns an empty Error for a stored session. It runs in its own group so that a
        // hanging stop shows up as a WaitFor timeout.
        auto stopSession = [&]() -> Awaitable<void> { EXPECT_FALSE(co_await registry.Stop("s-1")); };
        stop.Spawn(executor, stopSession());
        EXPECT_TRUE(co_await stop.WaitFor(kBound)) << "the stop waits for an idle forwarded connection";
        // Both ends of the forwarding are closed.
        auto targetClosing = testing::UntilClosed(targetSide);
        auto targetClosed = co_await WithinLimit(kBound, std::move(targetClosing));
        EXPECT_TRUE(targetClosed.ok()) << targetClosed.error();
        auto operatorClosing = testing::UntilClosed(operatorSide);
        auto operatorClosed = co_await WithinLimit(kBound, std::move(operatorClosing));
        EXPECT_TRUE(operatorClosed.ok()) << operatorClosed.error();
        // Cancelling the session is logged as "context canceled" for stream #1.
        EXPECT_TRUE(log.has("debug: Session s-1 stream #1: forwarding ended: context canceled"));

        // Closing both ends lets the session's task finish even if an expectation above failed.
        targetSide.Close();
        operatorSide.Close();
        co_await stop.Wait();
        co_await session->wg.Wait();
      },
      kTestLimit);
}

}  // namespace
}  // namespace corvane::tunnels
