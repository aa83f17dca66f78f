#include "core/copy.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <random>

#include "core/pipe_stream.h"
#include "testing/async.h"

namespace corvane {
namespace {

using asio::experimental::awaitable_operators::operator&&;

TEST(Copy, MovesEveryByteThroughShortReadsAndWrites) {
  asio::io_context io;
  testing::RunAsync(io, [&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [srcWriter, src] = MakePipe(ex, PipeOptions{.capacity = 1000, .maxChunk = 777});
    auto [dst, dstReader] = MakePipe(ex, PipeOptions{.capacity = 500, .maxChunk = 333});
    std::string payload(300'000, '\0');
    std::mt19937 rng(7);
    for (auto& ch : payload) ch = static_cast<char>(rng());
    std::string received;
    CopyResult result;
    auto produce = [&]() -> Awaitable<void> {
      co_await asio::async_write(srcWriter, asio::buffer(payload), asio::use_awaitable);
      srcWriter.ShutdownSend();
    };
    auto copy = [&]() -> Awaitable<void> {
      result = co_await Copy(dst, src, 4096);
      dst.ShutdownSend();
    };
    auto consume = [&]() -> Awaitable<void> {
      char buf[1024];
      for (;;) {
        auto [ec, n] = co_await dstReader.async_read_some(asio::buffer(buf), kUseAwaitableTuple);
        received.append(buf, n);
        if (ec) break;
      }
    };
    co_await (produce() && copy() && consume());
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(result.bytes, payload.size());
    EXPECT_EQ(received, payload);
  });
}

TEST(Copy, ReportsAFailedWriteAndStops) {
  asio::io_context io;
  testing::RunAsync(io, [&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [srcWriter, src] = MakePipe(ex);
    auto [dst, dstReader] = MakePipe(ex);
    dstReader.Close();
    co_await asio::async_write(srcWriter, asio::buffer("data", 4), asio::use_awaitable);
    auto result = co_await Copy(dst, src);
    EXPECT_EQ(result.writeError, asio::error::broken_pipe);
    EXPECT_FALSE(result.readError);
    EXPECT_FALSE(result.ok());
  });
}

TEST(Copy, ReportsAReadErrorOtherThanEndOfStream) {
  asio::io_context io;
  testing::RunAsync(io, [&]() -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [srcWriter, src] = MakePipe(ex);
    auto [dst, dstReader] = MakePipe(ex);
    src.SetReadDeadline(src.After(std::chrono::milliseconds(20)));
    auto result = co_await Copy(dst, src);
    EXPECT_TRUE(IsTimeout(result.readError));
    EXPECT_EQ(result.bytes, 0u);
  });
}

}  // namespace
}  // namespace corvane
