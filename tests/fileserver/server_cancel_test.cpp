/*
 * Tests that HandleStream stops on its CancelScope. Whether the scope is cancelled while the
 * server waits for a request or before the stream is handed over, the test expects the
 * context-canceled error and a closed server end, which the client reads as end of file. Each test
 * runs on one io_context with an in-memory pipe. The drive table's root need not exist because no
 * request reaches file work.
 */
#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#include "core/cancel_scope.h"
#include "core/pipe_stream.h"
#include "fileserver/drive_table.h"
#include "fileserver/server.h"
#include "testing/async.h"

namespace corvane::fileserver {
namespace {

// A session's cancellation ends a stream that waits for its next request, and the
// stream is closed.
TEST(ServerCancelTest, CancellationEndsAWaitingStream) {
  auto drives = RootedDriveTable::Parse("C=/nonexistent-corvane");
  ASSERT_TRUE(drives);
  auto server = NewServer(*drives);
  asio::io_context io;
  corvane::testing::RunAsync(io, [&]() -> Awaitable<void> {
    auto [client, serverEnd] = MakePipe(io.get_executor());
    auto cancel = CancelScope::New();
    // Posted rather than called, so the cancel runs only after HandleStream has started and is
    // waiting on the empty pipe.
    asio::post(io, [cancel] { cancel->Cancel(); });
    auto handling = server->HandleStream(cancel, std::move(serverEnd));
    const Error err = co_await std::move(handling);
    EXPECT_TRUE(Is(err, ErrContextCanceled()));
    EXPECT_EQ(err.Text(), "context canceled");
    std::array<char, 1> buf{};
    auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), kUseAwaitableTuple);
    EXPECT_EQ(ec, asio::error::eof);
  });
}

TEST(ServerCancelTest, AlreadyCancelledServesNothing) {
  auto drives = RootedDriveTable::Parse("C=/nonexistent-corvane");
  ASSERT_TRUE(drives);
  auto server = NewServer(*drives);
  asio::io_context io;
  corvane::testing::RunAsync(io, [&]() -> Awaitable<void> {
    auto [client, serverEnd] = MakePipe(io.get_executor());
    // A complete request is already buffered, yet the cancel happens first. The test expects no
    // response and only end of file.
    std::string request = R"({"id":"1","type":"pwd"})";
    auto [wec, wn] = co_await asio::async_write(client, asio::buffer(request), kUseAwaitableTuple);
    EXPECT_FALSE(wec);
    auto cancel = CancelScope::New();
    cancel->Cancel();
    auto handling = server->HandleStream(cancel, std::move(serverEnd));
    const Error err = co_await std::move(handling);
    EXPECT_TRUE(Is(err, ErrContextCanceled()));
    std::array<char, 1> buf{};
    auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), kUseAwaitableTuple);
    EXPECT_EQ(ec, asio::error::eof);  // no response was written
  });
}

}  // namespace
}  // namespace corvane::fileserver
