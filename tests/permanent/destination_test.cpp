// The destination's relay as time passes: a direction that carries nothing for the idle
// limit ends, traffic in a direction keeps it alive, and the connection closes once both
// directions have ended. The clock is a manual one, so 600 s pass at once.

#include "permanent/destination.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <memory>
#include <string>

#include "core/pipe_stream.h"
#include "core/socket_stream.h"
#include "core/task_group.h"
#include "testing/async.h"
#include "testing/manual_time_source.h"

namespace corvane::permanent {
namespace {

using namespace std::chrono_literals;
using testing::ManualTimeSource;

constexpr auto kIdleLimit = 600s;

// Reads one byte; an empty string on end of stream or error.
Awaitable<std::string> readByte(Stream& stream) {
  char byte = 0;
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(&byte, 1), kUseAwaitableTuple);
  co_return ec ? std::string() : std::string(1, byte);
}

Awaitable<bool> writeByte(Stream& stream, char byte) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(&byte, 1), kUseAwaitableTuple);
  co_return !ec;
}

// Lets the relay go back to reading after what it just carried (or after it started).
// It sets its idle deadline from the clock at that moment and gives no sign of it, so a
// test that moved the clock first would find the deadline a whole step later.
Awaitable<void> letTheRelayReadAgain() {
  asio::steady_timer pause(co_await asio::this_coro::executor, 100ms);
  co_await pause.async_wait(asio::use_awaitable);
}

TEST(DestinationRelay, EachDirectionEndsAfterTheIdleLimitAndTheConnectionWithBoth) {
  asio::io_context io;
  testing::RunAsync(io, [&]() -> Awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    const auto clock = ManualTimeSource::New();
    asio::ip::tcp::acceptor listener(executor, {asio::ip::make_address("127.0.0.1"), 0});
    const std::string port = std::to_string(listener.local_endpoint().port());

    PermanentTunnelConfig config{.UUID = "t-idle", .AllowedTargets = {{"127.0.0.1", port}}};
    auto tunnel = std::make_shared<PermanentTunnel>(config, kDestinationRole, std::make_shared<TunnelCounters>());
    auto [peer, tunnelEnd] = MakePipe(executor, PipeOptions{.time = clock});
    TaskGroup serving;
    serving.Spawn(executor, HandleDestinationStream(tunnel, std::move(tunnelEnd)));

    const std::string request = "127.0.0.1 " + port + "\n";
    co_await asio::async_write(peer, asio::buffer(request), kUseAwaitableTuple);
    auto [acceptError, socket] = co_await listener.async_accept(kUseAwaitableTuple);
    CO_REQUIRE(!acceptError);
    Stream target = MakeTcpStream(std::move(socket));
    std::string answer(3, '\0');
    co_await asio::async_read(peer, asio::buffer(answer), kUseAwaitableTuple);
    CO_REQUIRE(answer == "OK\n");

    // Just short of the limit, both directions still carry, each rearming its own wait.
    co_await letTheRelayReadAgain();
    clock->Advance(kIdleLimit - 1s);
    EXPECT_TRUE(co_await writeByte(peer, 'a'));
    EXPECT_EQ(co_await readByte(target), "a");

    // The target has said nothing since the start: that direction ends, and the stream's
    // peer reads end of stream, while the other direction, active a moment ago, carries on.
    co_await letTheRelayReadAgain();
    clock->Advance(kIdleLimit - 1s);
    EXPECT_EQ(co_await readByte(peer), "");
    EXPECT_TRUE(co_await writeByte(peer, 'b'));
    EXPECT_EQ(co_await readByte(target), "b");

    // Then that one idles for the limit too: the target reads end of stream and the
    // connection closes.
    co_await letTheRelayReadAgain();
    clock->Advance(kIdleLimit);
    EXPECT_EQ(co_await readByte(target), "");
    co_await serving.Wait();
    EXPECT_FALSE(co_await writeByte(peer, 'c')) << "the stream outlived its relay";
    target.Close();
    peer.Close();
  });
}

}  // namespace
}  // namespace corvane::permanent
